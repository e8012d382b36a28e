/*
 * Builds the pages and modal dialogs of an access-control administration program in Qt Widgets and
 * ties them to data sets. A page borrows its TDataSet, wraps it in a TDataSource and a table
 * model, and reports outward through optional std::function hooks that are tested before use.
 * Editors work on the current row, which has to be in edit or insert state before their controls
 * are filled; the row is then posted or cancelled either by the caller through PostEditorResult or
 * by the dialog itself. Typed values are checked before fields are written, and failures end in a
 * message box. Dates cross between Qt and the data as day serials, converted by two small helpers.
 */
#include "app/Pages.h"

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

#include "app/AppTexts.h"
#include "app/Schema.h"
#include "app/Settings.h"
#include "app/YearCal.h"
#include "platform/Language.h"
#include "platform/Clock.h"
#include "platform/Messages.h"
#include "platform/gui/ReportGroupingModel.h"
#include "platform/gui/ReportView.h"
#include "platform/gui/DataSetTableModel.h"
#include "platform/gui/EngineText.h"
#include "platform/gui/FieldLinks.h"
#include <tuple>

namespace {

// Called from catch blocks throughout, so that a refused value or a failed write ends as a message
// box. Qt does not support exceptions leaving a slot, which is why handlers turn them into text
// here instead of letting them travel on.
void ShowError(const std::string& text) {
  ShowMessageBox({"", text, TMsgDlgType::mtError, mbOK});
}

}  // namespace

// Shared start of the editor dialogs. The layout is created with the dialog as its parent, so the
// dialog owns it and the caller just keeps adding to the returned pointer. The texts are
// registered first because the editors look up messages by constant name.
QVBoxLayout* StartEditorDialog(QDialog* dialog, const char* title, const char* band) {
  RegisterApplicationTexts();
  dialog->setWindowTitle(title);
  auto* layout = new QVBoxLayout(dialog);
  auto* label = new QLabel(band);
  label->setWordWrap(true);
  layout->addWidget(label);
  return layout;
}

// Hands both buttons back through the reference parameters and connects neither: each dialog wires
// OK to its own check and Cancel to its own clean-up. The buttons have no parent until addLayout
// joins the row to the dialog's layout, which then makes the dialog their owner.
void AddOkCancelRow(QVBoxLayout* layout, QPushButton*& ok, QPushButton*& cancel) {
  auto* buttons = new QHBoxLayout;
  ok = new QPushButton("  OK   ");
  cancel = new QPushButton("Cancel");
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
}

// Ends an edit that the caller began with Edit or Append. When Post throws, the row is cancelled
// before the message appears, so the data set is out of edit state while the box is open; the
// typed values are lost in that case and the user has to start again.
void PostEditorResult(TDataSet& ds, bool accepted) {
  if (!accepted) {
    ds.Cancel();
    return;
  }
  try {
    ds.Post();
  } catch (const std::exception& e) {
    ds.Cancel();
    ShowError(e.what());
  }
}

namespace {


// Schema lookup used for length limits and text checks. Going through at() means a column index
// outside the table raises an exception instead of reading past the vector.
const TColumnDef& Column(const char* table, const char* column) {
  const TTableDef& t = SchemaTable(table);
  return t.Columns.at(t.ColumnIndex(column));
}

}  // namespace

// Renders the widget onto a single A4 landscape page. Throws std::runtime_error when the painter
// cannot start on the file, so the caller has to catch it and tell the user.
void PrintWidgetToPdf(QWidget* widget, const QString& path) {
  QPdfWriter writer(path);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageOrientation(QPageLayout::Landscape);
  // QPdfWriter starts at a far higher resolution. At 96 dots per inch a widget pixel is about the
  // size of a screen pixel; because the scale below is capped at 1.0, a finer page grid would
  // print the widget much too small.
  writer.setResolution(96);
  QPainter painter;
  if (!painter.begin(&writer)) throw std::runtime_error("cannot write " + path.toStdString());
  const QRect page = painter.viewport();
  const QSize size = widget->size();
  // The tighter of the two ratios wins and the picture keeps its proportions. For a page of 1000
  // by 700 and a widget of 2000 by 1000 the ratios are 0.5 and 0.7, so the scale is 0.5. A widget
  // smaller than the page stays at 1.0 and is not blown up.
  const double scale = std::min(1.0, std::min(double(page.width()) / size.width(), double(page.height()) / size.height()));
  painter.scale(scale, scale);
  widget->render(&painter);
  painter.end();
}

// ---------------------------------------------------------------------------
// User editor

TFAddEditUser::TFAddEditUser(TDataSource* users, bool levelLocked, QWidget* parent)
    : QDialog(parent), users_(users), password_(!users->DataSet()->FieldByName(kColPassword)->AsString().empty()) {
  // The current row must already be the one being edited: the initialiser list has read its
  // password field to tell password_ whether a password exists, and the links below read the same
  // row.
  auto* layout = StartEditorDialog(this, "Add\\Edit User",
      "<b>Add\\Edit User</b><br>Create a user to enable function-restricted access to this software. "
      "Access levels range from Administrator to Operator");
  auto* grid = new QGridLayout;
  DBEdit1 = new QLineEdit;
  DBEdit2 = new QLineEdit;
  Edit1 = new QLineEdit;
  DBEdit2->setEchoMode(QLineEdit::Password);
  Edit1->setEchoMode(QLineEdit::Password);
  DBEdit1->setMaxLength(Column(kTableUsers, kColUsername).Size);
  // The password boxes take their limit from a constant of their own instead of the column size,
  // because what reaches the field is the result of PasswordToStore and not the text of the box.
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

  // The name and the level are linked to the row, but the password boxes are not. They start
  // empty, and what is typed in them goes through password_ until OK is pressed.
  nameLink_ = std::make_unique<TEditLink>(DBEdit1, users, kColUsername);
  // The list gives the stored value for button ids 0, 1 and 2 in turn: Administrator is "2",
  // Manager is "1" and Operator is "0". Captions above and values here must be kept in the same
  // order.
  levelLink_ = std::make_unique<TRadioGroupLink>(dbrgUserAccess, users, kColAccessLevel, QStringList{"2", "1", "0"});
  // A locked level leaves the radio buttons visible but dead. EditUser asks for this through
  // UserLevelLocked, which is given the number of administrators, the key of a single one and the
  // key of the edited user.
  AccessBox->setEnabled(!levelLocked);

  // A new password makes the earlier retype worthless, so the second box is emptied. textEdited
  // fires for typing and not for clear(), so the retype handler below does not run because of this
  // call.
  connect(DBEdit2, &QLineEdit::textEdited, this, [this](const QString& text) {
    password_.SetPassword(ToEngineText(text));
    Edit1->clear();
    UpdateOk();
  });
  connect(Edit1, &QLineEdit::textEdited, this, [this](const QString& text) {
    password_.SetRetype(ToEngineText(text));
    UpdateOk();
  });
  // The dialog closes only when the check passes. A refusal leaves it open with the typed values
  // still in place, so the user can correct them.
  connect(OKButton, &QPushButton::clicked, this, [this] {
    if (OKButtonClick()) done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  UpdateOk();
}

TFAddEditUser::~TFAddEditUser() = default;

void TFAddEditUser::UpdateOk() { OKButton->setEnabled(password_.OkEnabled()); }

// Checks the name and asks password_ for the value to store, then writes the fields. Nothing is
// posted here: returning true closes the dialog with mrOk, and EditUser then posts the row through
// PostEditorResult. Any exception becomes a message and false.
bool TFAddEditUser::OKButtonClick() {
  TDataSet* ds = users_->DataSet();
  try {
    const std::string name = ToEngineText(DBEdit1->text());
    CheckColumnText(Column(kTableUsers, kColUsername), name);
    if (name.empty()) throw std::invalid_argument("Please enter a user name");
    TField* pw = ds->FieldByName(kColPassword);
    const std::string stored = pw->AsString();
    const std::string next = password_.PasswordToStore(stored);
    // Fields are written just when the value differs, so pressing OK without a change leaves the
    // name and the password of the row alone. Both values are worked out before the first write,
    // so a refused password does not leave a new name behind from this step.
    if (ds->FieldByName(kColUsername)->AsString() != name) ds->FieldByName(kColUsername)->SetAsString(name);
    if (next != stored) pw->SetAsString(next);
  } catch (const std::exception& e) {
    // The message never holds the password: only the rule that failed.
    ShowError(e.what());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Users page

TUsersPage::TUsersPage(TDataSet* users, QWidget* parent) : QWidget(parent), users_(users) {
  // The page borrows the data set and routes it through its own source_; the model and the user
  // editor are both given that source, so they follow the same current row.
  source_.SetDataSet(users);
  if (TField* pw = users->FindField(kColPassword)) pw->SetVisible(false);  // never shown in the grid
  auto* layout = new QVBoxLayout(this);
  dbeUsers = new QTableView;
  model_ = new TDataSetTableModel(&source_, this);
  dbeUsers->setModel(model_);
  model_->AttachView(dbeUsers);
  dbeUsers->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(dbeUsers);
  auto* row = new QHBoxLayout;
  sbNewUser = new QPushButton("New");
  sbEditUser = new QPushButton("Edit");
  sbDeleteUser = new QPushButton("Delete");
  lUserTotal = new QLabel;
  row->addWidget(sbNewUser);
  row->addWidget(sbEditUser);
  row->addWidget(sbDeleteUser);
  row->addStretch();
  row->addWidget(lUserTotal);
  layout->addLayout(row);
  // EditUser runs the dialog through this hook and compares its result with mrOk. The default
  // enters the modal loop; another function may answer in its place.
  RunEditor = [](TFAddEditUser& editor) { return editor.exec(); };
  connect(sbNewUser, &QPushButton::clicked, this, [this] { EditUser(true); });
  connect(sbEditUser, &QPushButton::clicked, this, [this] { EditUser(false); });
  connect(sbDeleteUser, &QPushButton::clicked, this, [this] { DeleteUser(); });
  connect(dbeUsers, &QTableView::doubleClicked, this, [this] { EditUser(false); });
  UpdateTotal();
}

TUsersPage::~TUsersPage() {
  // The model holds a pointer to source_, a member of this page. Left to Qt, the model would be
  // deleted as a child object after the members are already gone, so it is removed here while
  // source_ still exists.
  delete model_;
  source_.SetDataSet(nullptr);
}

// Counts by walking the whole set, so it moves the cursor; callers run it before they put a row
// into edit state. If onlyKey is given it receives a key just when the count is exactly one. With
// administrators under keys 3 and 7 the result is 2 and no key; with key 3 alone it is 1 and key
// 3.
int TUsersPage::AdministratorCount(std::optional<int>* onlyKey) {
  const TBookmarkData mark = users_->Bookmark();
  int count = 0;
  std::optional<int> key;
  // With the controls disabled, the grid and other linked widgets do not chase the cursor through
  // the rows. The bookmark is restored before they are enabled again, so they wake up on the row
  // the user left.
  users_->DisableControls();
  for (users_->First(); !users_->Eof(); users_->Next())
    if (users_->FieldByName(kColAccessLevel)->AsInteger() == kAccessLevelAdministrator) {
      ++count;
      key = static_cast<int>(users_->FieldByName(kColKey)->AsInteger());
    }
  if (!mark.empty()) users_->GotoBookmark(mark);
  users_->EnableControls();
  if (onlyKey) *onlyKey = count == 1 ? key : std::nullopt;
  return count;
}

// Edits the current user or appends one. The administrator count is taken first, since it moves
// the cursor. A new row starts at operator level and is not locked. An existing row needs at least
// one record, otherwise the call does nothing.
void TUsersPage::EditUser(bool isNew) {
  bool locked = false;
  if (!isNew) {
    if (users_->RecordCount() == 0) return;
    std::optional<int> only;
    const int admins = AdministratorCount(&only);
    locked = UserLevelLocked(admins, only, static_cast<int>(users_->FieldByName(kColKey)->AsInteger()));
  }
  if (isNew) {
    users_->Append();
    users_->FieldByName(kColAccessLevel)->SetAsInteger(kAccessLevelOperator);
  } else {
    users_->Edit();
  }
  // Created after Append or Edit on purpose: the constructor reads the password field of the
  // current row and links its controls to it. It stays alive until PostEditorResult has finished
  // with the row.
  TFAddEditUser editor(&source_, locked, this);
  PostEditorResult(*users_, RunEditor(editor) == mrOk);
  UpdateTotal();
}

void TUsersPage::DeleteUser() {
  if (users_->RecordCount() == 0) return;
  const int admins = AdministratorCount();
  // The refusal comes before the confirmation question, so the user is not asked about a deletion
  // that cannot happen. Without this test, nobody with administrator level might be left to manage
  // the users.
  if (IsLastAdministrator(static_cast<int>(users_->FieldByName(kColAccessLevel)->AsInteger()), admins)) {
    RegisterApplicationTexts();
    ShowMessageBox({"sCannotDeleteLastAdminUser",
                    LangText("sSWMustHaveAdminUser") + "\r\n" + LangText("sCannotDeleteLastAdminUser"),
                    TMsgDlgType::mtInformation, mbOK});
    return;
  }
  const std::string name = users_->FieldByName(kColUsername)->AsString();
  if (ShowMessageBox({"sConfirmRemoveUserAccess", LangText("sConfirmRemoveUserAccess", {name}),
                      TMsgDlgType::mtConfirmation, mbYes | mbNo}) == mrYes)
    users_->Delete();
  UpdateTotal();
}

void TUsersPage::UpdateTotal() {
  RegisterApplicationTexts();
  // Counted afresh from the data set, which is why the constructor, EditUser and DeleteUser all
  // call this after the rows may have changed.
  lUserTotal->setText(FromEngineText(LangText("sUserTotal", {TFormatArg(static_cast<int64_t>(users_->RecordCount()))})));
}

// ---------------------------------------------------------------------------
// Controllers page

namespace {

// The grid's columns in order, with the captions the operator knows.
struct TGridColumn {
  const char* field;
  const char* caption;
};
// The position in this array is the grid index g used by the delegate and by the layout code. They
// test it as bare numbers: 7 and 14 are the door states, 8 and 15 the notification letters, 16 the
// time-sync column. Inserting or moving an entry means changing those tests as well.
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
  // Keyed by the column number of the model, not by the position on screen, so a caption stays
  // with its field when sections are moved. Columns without an entry fall back to the header text
  // of the source model.
  std::map<int, QString> Captions;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
      auto it = Captions.find(section);
      if (it != Captions.end()) return it->second;
    }
    return QIdentityProxyModel::headerData(section, orientation, role);
  }
};

// Maps a field name to its place in kControllerGrid. The result -1 means the grid does not show
// the field, and ApplyGridLayout hides the column on that answer.
int GridIndexOfField(const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(kControllerGrid)); ++i)
    if (name == kControllerGrid[i].field) return i;
  return -1;
}

// The opposite direction: finds the model column that holds a field, or -1 when the data set has
// no such field. It searches on each call because column numbers may change when the model is
// reset.
int ModelColumn(const TDataSetTableModel* model, const char* field) {
  for (int c = 0; c < model->columnCount(); ++c)
    if (model->FieldOfColumn(c)->FieldName() == field) return c;
  return -1;
}

}  // namespace

TControllerGridDelegate::TControllerGridDelegate(TDataSetTableModel* model, QObject* parent)
    : QStyledItemDelegate(parent), model_(model) {}

// Produces the text of one cell, which can depend on other columns of the same row. The index
// belongs to the caption proxy, but an identity proxy keeps column numbers, so they can be used
// directly with model_.
QString TControllerGridDelegate::CellText(const QModelIndex& index) const {
  const TField* f = model_->FieldOfColumn(index.column());
  if (!f) return {};
  const int g = GridIndexOfField(f->FieldName());
  // Reads another field of the same row. EditRole gives the value itself rather than the text
  // prepared for display, so toInt and toBool work on it. Hidden columns can be read this way too,
  // because hiding concerns the view and not the model.
  auto value = [&](const char* field) {
    return index.model()->data(index.siblingAtColumn(ModelColumn(model_, field)), Qt::EditRole);
  };
  // Any door count other than 2 is treated as 1. For a one-door controller ControllerGridCellShown
  // can then blank cells, depending on their grid index.
  const bool twoDoors = value(kColDoors).toInt() == 2;
  if (!ControllerGridCellShown(g, twoDoors ? 2 : 1)) return {};
  if (g == 7 || g == 14) return QString::fromStdString(DoorStateText(value(g == 7 ? kColDoorAState : kColDoorBState).toInt()));
  // This column is bound to the reader's access flag but stands for four flags of door A: forced,
  // left open, access and denied. NotificationLetters condenses them into one text. Index 15 does
  // the same for door B.
  if (g == 8)
    return QString::fromStdString(NotificationLetters(value(kColDoorAForced).toBool(), value(kColDoorALeft).toBool(),
                                                      value(kColReaderAAccess).toBool(), value(kColReaderADenied).toBool()));
  if (g == 15)
    return QString::fromStdString(NotificationLetters(value(kColDoorBForced).toBool(), value(kColDoorBLeft).toBool(),
                                                      value(kColReaderBAccess).toBool(), value(kColReaderBDenied).toBool()));
  if (f->DataType() == ftBoolean) return value(f->FieldName().c_str()).toBool() ? "True" : "False";
  return index.model()->data(index, Qt::DisplayRole).toString();
}

// Draws the whole cell without calling the base class, so background, text colour and alignment
// are all decided here. The painter is saved and restored because the view uses the same one for
// the cells that follow.
void TControllerGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const bool selected = option.state & QStyle::State_Selected;
  painter->save();
  painter->fillRect(option.rect, option.palette.color(selected ? QPalette::Highlight : QPalette::Base));
  const bool active = index.model()->data(index.siblingAtColumn(ModelColumn(model_, kColActive)), Qt::EditRole).toBool();
  QColor text = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  // Controllers that are not active are drawn in grey. The test comes after the selection colour
  // is chosen, so an inactive row stays grey even while it is selected.
  if (!active) text = QColor(0xC0, 0xC0, 0xC0);
  painter->setPen(text);
  const int g = GridIndexOfField(model_->FieldOfColumn(index.column())->FieldName());
  const bool centred = g == 7 || g == 8 || g == 14 || g == 15;
  painter->drawText(option.rect.adjusted(2, 0, -2, 0), (centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter),
                    CellText(index));
  painter->restore();
}

void TControllersPage::ApplyGridLayout() {
  // The cast relies on the constructor having given the view a TCaptionProxy before the first
  // call; no other model may be set on this grid.
  auto* captions = static_cast<TCaptionProxy*>(dbgControllers->model());
  QHeaderView* header = dbgControllers->horizontalHeader();
  // Every field stays in the model (the letters and the door count are read
  // from it); the grid shows its seventeen in its own order.
  for (int c = 0; c < model_->columnCount(); ++c)
    dbgControllers->setColumnHidden(c, GridIndexOfField(model_->FieldOfColumn(c)->FieldName()) < 0);
  for (int g = 0; g < static_cast<int>(std::size(kControllerGrid)); ++g) {
    const int c = ModelColumn(model_, kControllerGrid[g].field);
    if (c < 0) continue;
    // moveSection works with screen positions, so the present position is asked again for each
    // field. If the first field sits at position 4, it moves to 0 and the former 0 to 3 slide to 1
    // to 4. Going upwards through g leaves the places already filled undisturbed.
    header->moveSection(header->visualIndex(c), g);
    captions->Captions[c] = kControllerGrid[g].caption;
    dbgControllers->setColumnWidth(c, g == 8 || g == 15 || g == 16 ? 68 : 48);
  }
}

TControllersPage::TControllersPage(TDataSet* controllers, QWidget* parent) : QWidget(parent), controllers_(controllers) {
  source_.SetDataSet(controllers);
  auto* layout = new QVBoxLayout(this);
  dbgControllers = new QTableView;
  model_ = new TDataSetTableModel(&source_, this);
  delegate_ = new TControllerGridDelegate(model_, this);
  // The chain is data set, source_, model_, caption proxy, view. The view sees the proxy, while
  // the delegate and the row handling below use model_ directly.
  auto* captions = new TCaptionProxy(this);
  captions->setSourceModel(model_);
  dbgControllers->setModel(captions);
  dbgControllers->setItemDelegate(delegate_);
  dbgControllers->setEditTriggers(QAbstractItemView::NoEditTriggers);
  dbgControllers->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Must come after setModel, which creates a new selection model. Clicking a row moves the data
  // set's cursor through the model; the comparison with CurrentRow stops a pointless second move
  // when the selection merely follows the cursor.
  connect(dbgControllers->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (current.isValid() && current.row() != model_->CurrentRow()) model_->SetCurrentRow(current.row());
          });
  ApplyGridLayout();
  // A reset makes the header lose its order and hidden columns, so the layout is applied again. Qt
  // calls slots in the order of connection, and the proxy and the view were connected earlier, so
  // they have dealt with the reset by the time this runs.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { ApplyGridLayout(); });
  layout->addWidget(dbgControllers);
  auto* doors = new QHBoxLayout;
  for (char door : {'A', 'B'})
    for (auto [caption, state] : {std::pair{"Unlock", kDoorStateUnlocked}, {"Lock", kDoorStateLocked},
                                  {"Normal", kDoorStateNormal}}) {
      auto* b = new QPushButton(QString("Door %1 %2").arg(door).arg(caption));
      // DoorButton finds the button again by this name, for example sbDoorAUnlock. Door letter and
      // caption are parts of the name, so a changed caption must be changed there too.
      b->setObjectName(QString("sbDoor%1%2").arg(door).arg(caption));
      b->setCheckable(true);
      // state is copied with an initialiser because it comes from a structured binding, which
      // C++17 does not let a lambda capture by plain name.
      connect(b, &QPushButton::clicked, this, [this, door, state = state] {
        try {
          // OnChanged follows a real write. When the door already has the requested state
          // SetDoorState returns false and the hook stays quiet.
          if (SetDoorState(door, state) && OnChanged) OnChanged();
        } catch (const std::exception& e) {
          // A refused write (a lock held elsewhere) leaves the row as it was.
          if (controllers_->State() == dsEdit) controllers_->Cancel();
          ShowError(e.what());
        }
        // A press on the button already down, or a refused change, must
        // not leave the buttons showing a state the row does not hold.
        UpdateDoorButtons();
      });
      doors->addWidget(b);
    }
  sbEditController = new QPushButton("Edit Controller");
  sbEditController->setObjectName("sbEditController");
  doors->addStretch(1);
  doors->addWidget(sbEditController);
  layout->addLayout(doors);
  // Keeps the door buttons in step when the data behind source_ changes, such as after a move to
  // another controller. The destructor removes this handler first.
  source_.OnDataChange = [this](TDataSource&, TField*) { UpdateDoorButtons(); };
  RunEditor = [](TFEditController& editor) { return editor.exec(); };
  connect(sbEditController, &QPushButton::clicked, this, [this] { EditController(); });
  connect(dbgControllers, &QTableView::doubleClicked, this, [this] { EditController(); });
}

// The editor updates these two tables when a controller is activated or deactivated. Until they
// are supplied, EditController returns without opening anything.
void TControllersPage::SetEditorTables(TDataSet* holders, TDataSet* accessP) {
  holders_ = holders;
  accessP_ = accessP;
}

void TControllersPage::EditController() {
  // Without a row, or before the tables the editor keeps in step are
  // known, there is nothing it could do soundly.
  if (!controllers_->Active() || controllers_->IsEmpty() || !holders_ || !accessP_) return;
  try {
    // Built inside the try block because the constructor itself calls Edit and may throw when the
    // row is refused. In that case the editor's destructor does not run, so the catch block below
    // has to cancel a row left in edit state.
    TFEditController editor(controllers_, holders_, accessP_, this);
    // The result is not needed: unlike the user editor, this dialog posts or cancels the row on
    // its own.
    RunEditor(editor);
    // The editor ends its own edit; one that was closed another way (the
    // window's close box) must not leave the row in edit state.
    if (controllers_->State() == dsEdit || controllers_->State() == dsInsert) controllers_->Cancel();
  } catch (const std::exception& e) {
    if (controllers_->State() == dsEdit || controllers_->State() == dsInsert) controllers_->Cancel();
    ShowError(e.what());
  }
  UpdateDoorButtons();
  // Raised after every run of the editor, whether it saved, was cancelled or failed, so a listener
  // must not take it as proof of a change.
  if (OnChanged) OnChanged();
}

// The page does not work out by itself which buttons are pressed or enabled; it asks this function
// each time. The immediate update brings the buttons in line as soon as the function is known.
void TControllersPage::SetDoorButtonSource(std::function<TDataModule::TDoorButtons()> source) {
  doorButtons_ = std::move(source);
  UpdateDoorButtons();
}

QPushButton* TControllersPage::DoorButton(char door, int state) const {
  // Any state that is neither unlocked nor locked falls through to Normal. These captions must
  // match the ones used when the object names were built.
  const char* caption = state == kDoorStateUnlocked ? "Unlock" : state == kDoorStateLocked ? "Lock" : "Normal";
  return findChild<QPushButton*>(QString("sbDoor%1%2").arg(door).arg(caption));
}

// Applies the answer of the door-button source to all six buttons: door B can be hidden, all can
// be disabled, and for each door the button matching the pressed kind is down. Without a source
// the buttons are left as they are.
void TControllersPage::UpdateDoorButtons() {
  if (!doorButtons_) return;
  using B = TDataModule::TDoorButton;
  const TDataModule::TDoorButtons d = doorButtons_();
  for (char door : {'A', 'B'}) {
    const B pressed = door == 'A' ? d.DoorA : d.DoorB;
    for (auto [state, kind] : {std::pair{kDoorStateUnlocked, B::Unlock}, {kDoorStateLocked, B::Lock},
                               {kDoorStateNormal, B::Normal}}) {
      QPushButton* b = DoorButton(door, state);
      if (!b) continue;
      b->setVisible(door == 'A' || d.DoorBVisible);
      b->setEnabled(d.Enabled);
      // setChecked does not emit clicked, so showing a state here does not run SetDoorState again.
      // It also undoes the toggle that Qt performs by itself when a checkable button is pressed.
      b->setChecked(pressed == kind);
    }
  }
}

TControllersPage::~TControllersPage() {
  source_.OnDataChange = nullptr;  // no button updates while being torn down
  delete model_;
  source_.SetDataSet(nullptr);
}

// Writes a new state for one door and reports whether anything was written; no row or an unchanged
// state gives false. Exceptions from Edit or Post pass through to the button handler, which
// cancels the row. Any letter other than 'A' means door B.
bool TControllersPage::SetDoorState(char door, int state) {
  if (!controllers_->Active() || controllers_->RecordCount() == 0) return false;
  TField* f = controllers_->FieldByName(door == 'A' ? kColDoorAState : kColDoorBState);
  if (!DoorStateChanges(static_cast<int>(f->AsInteger()), state)) return false;
  controllers_->Edit();
  f->SetAsInteger(state);
  // Posted together with the state, so a stored change of door state is always accompanied by the
  // mark that the controller needs its configuration.
  controllers_->FieldByName(kColCfgRequired)->SetAsBoolean(true);
  controllers_->Post();
  return true;
}

// ---------------------------------------------------------------------------
// Holidays page

bool TDataSetHolidayStore::Contains(double date) {
  // A successful Locate also leaves the cursor on the holiday found. Remove and Move depend on
  // that and act on the current row straight afterwards.
  return holidays_->Locate(kColDate, TVariant::Date(date), 0);
}

void TDataSetHolidayStore::Add(double date) {
  holidays_->Append();
  holidays_->FieldByName(kColDate)->SetAsDateTime(date);
  try {
    holidays_->Post();
  } catch (...) {
    // The exception goes on to the caller after the row is cancelled; on the holidays page
    // CycleSelectedDay catches it and shows the text.
    holidays_->Cancel();  // never left half-inserted
    throw;
  }
}

void TDataSetHolidayStore::Remove(double date) {
  // A date that is not stored is ignored. Without the test, Delete would hit whichever row
  // happened to be current.
  if (Contains(date)) holidays_->Delete();
}

// Changes the date of the existing row instead of deleting and adding one. Nothing happens when
// the old date is not stored, and a refused Post leaves the row with its old date.
void TDataSetHolidayStore::Move(double from, double to) {
  if (!Contains(from)) return;
  holidays_->Edit();
  holidays_->FieldByName(kColDate)->SetAsDateTime(to);
  try {
    holidays_->Post();
  } catch (...) {
    holidays_->Cancel();
    throw;
  }
}

// Collects the dates in the order of the data set and leaves the cursor at the end. The other
// methods that need a particular row locate it first, so they do not depend on the position.
std::vector<double> TDataSetHolidayStore::Dates() {
  std::vector<double> dates;
  for (holidays_->First(); !holidays_->Eof(); holidays_->Next())
    dates.push_back(holidays_->FieldByName(kColDate)->AsDateTime());
  return dates;
}

namespace {

// Day serials count from 30 December 1899 as day 0, so 1 January 1900 is 2 and 1 January 2000 is
// 36526. The settings, the filters and the holiday table exchange dates in this form.
double SerialOfQDate(const QDate& d) { return static_cast<double>(QDate(1899, 12, 30).daysTo(d)); }
// The time of day is the fraction and is dropped by floor: 36526.75 is 18:00 on 1 January 2000 and
// gives that date. floor rather than truncation also keeps days before the start on the right
// date.
QDate QDateOfSerial(double serial) { return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(serial))); }

}  // namespace

THolidaysPage::THolidaysPage(TDataSet* holidays, std::function<void()> markRequired, QWidget* parent)
    : QWidget(parent), store_(holidays), markRequired_(std::move(markRequired)) {
  RegisterApplicationTexts();
  auto* layout = new QVBoxLayout(this);
  YearCal1 = new TYearCal;
  YearCal1->setToolTip("Double-click on a date to cycle the holiday status of the day");
  YearCal1->SetHolidayColor(Qt::red);
  YearCal1->SetOffWeekendColor(Qt::cyan);
  YearCal1->SetSpecialColor1(Qt::yellow);
  layout->addWidget(YearCal1, 1);
  auto* row = new QHBoxLayout;
  sbPrevYear = new QPushButton("<");
  sbNextYear = new QPushButton(">");
  sbSendHolidays = new QPushButton("Send holidays");
  row->addWidget(sbPrevYear);
  row->addWidget(sbNextYear);
  // The legend repeats the calendar colours set above by hand. The style sheet name aqua is the
  // same colour as Qt::cyan; a colour changed in one place has to be changed in the other.
  for (auto [text, colour] : {std::pair{"Normal Day", "white"}, {"Weekend", "aqua"}, {"Holiday", "red"},
                              {"Annual Holiday", "yellow"}}) {
    auto* legend = new QLabel(text);
    legend->setStyleSheet(QString("background:%1; border:1px solid gray; padding:2px").arg(colour));
    row->addWidget(legend);
  }
  row->addStretch();
  row->addWidget(sbSendHolidays);
  layout->addLayout(row);
  connect(YearCal1, &TYearCal::OnDblClick, this, [this] { CycleSelectedDay(); });
  connect(sbPrevYear, &QPushButton::clicked, this, [this] {
    // At the earliest year CanShowPreviousYear allows, the button does nothing. After either
    // button the holidays are loaded again, because day statuses are worked out for one year at a
    // time.
    if (!CanShowPreviousYear(YearCal1->Year())) return;
    YearCal1->PrevYear();
    LoadHolidayCalendar();
  });
  connect(sbNextYear, &QPushButton::clicked, this, [this] {
    YearCal1->NextYear();
    LoadHolidayCalendar();
  });
  LoadHolidayCalendar();
}

// Reads all stored dates, lets HolidayStatusesForYear pick out what concerns the year on display,
// and marks those days. It sets statuses for the returned dates and clears none itself. The
// repaint is requested once, after the loop.
void THolidaysPage::LoadHolidayCalendar() {
  const std::vector<double> dates = store_.Dates();
  for (auto [date, status] : HolidayStatusesForYear(dates, YearCal1->Year()))
    YearCal1->SetDayStatus(status, QDateOfSerial(date));
  YearCal1->update();
}

// Moves the chosen day on to its next holiday status. The store is changed first and the calendar
// follows with the status that CycleHoliday returns, so a failed write leaves the display as it
// was.
void THolidaysPage::CycleSelectedDay() {
  const QDate day = YearCal1->CurrentDate();
  if (!day.isValid()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  THolidayCycleResult r;
  try {
    r = CycleHoliday(store_, SerialOfQDate(day), YearCal1->GetDayStatus(day));
  } catch (const std::exception& e) {
    // Qt keeps override cursors on a stack, so each set needs exactly one restore. It is done
    // before the message on this path and on the normal one, so that no box is answered under the
    // wait cursor.
    QApplication::restoreOverrideCursor();
    ShowError(e.what());
    return;
  }
  QApplication::restoreOverrideCursor();
  YearCal1->SetDayStatus(r.Status, day);
  YearCal1->update();
  if (r.Message) ShowMessageBox({*r.Message, LangText(*r.Message), TMsgDlgType::mtInformation, mbOK});
  // The mark is raised for a changed store and not for a mere message. The send button, in
  // contrast, is enabled after each cycle that did not fail.
  if (r.Changed && markRequired_) markRequired_();
  sbSendHolidays->setEnabled(true);
}

// ---------------------------------------------------------------------------
// Access-parameter editor

namespace {

// Rows in the order the operator reads a week; values are the stored days.
constexpr int kDayRows[kScheduleDays] = {1, 2, 3, 4, 5, 6, 0, 7};
// Runs parallel to kDayRows: row r shows kDayNames[r] and edits stored day kDayRows[r]. Monday is
// row 0 and day 1, Sunday is row 6 and day 0, Holidays is row 7 and day 7. Both arrays must be
// reordered together.
constexpr const char* kDayNames[kScheduleDays] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                  "Friday", "Saturday", "Sunday", "Holidays"};

// Turns the time part of a field into milliseconds of the day: 0.25 becomes 21600000, which is
// 06:00. Rounding is needed because most times are not exact as fractions of a day. A null field
// gives the value for an unused break time.
int32_t FieldMs(const TField* f) {
  if (f->IsNull()) return kUnusedBreakTimeMs;
  const double d = f->AsDateTime();
  return static_cast<int32_t>(std::llround((d - std::floor(d)) * 86400000.0));
}

}  // namespace

TFEditAccessParameters::TFEditAccessParameters(TDataSet* accessP, TControllerMask activeMask, QWidget* parent)
    : QDialog(parent), accessP_(accessP), activeMask_(activeMask) {
  // The controls here are plain boxes filled from the current row and not linked to it, so typing
  // does not touch the data. OKButtonClick writes the values back, which requires the caller to
  // have put the row into edit state.
  auto* layout = StartEditorDialog(this, "Edit Access Parameter",
      "<b>Edit Access Parameter</b><br>Edit an Access Parameter definition, setting up access restrictions on "
      "various days of the week and holidays.");
  auto* head = new QHBoxLayout;
  head->addWidget(new QLabel("Access Parameter Number : " + QString::number(accessP->FieldByName(kColKey)->AsInteger())));
  dbeDescription = new QLineEdit(FromEngineText(accessP->FieldByName(kColDescription)->AsString()));
  dbeDescription->setMaxLength(SchemaTable(kTableAccessP).Columns.at(SchemaTable(kTableAccessP).ColumnIndex(kColDescription)).Size);
  head->addWidget(dbeDescription);
  layout->addLayout(head);
  auto* grid = new QGridLayout;
  for (int z = 0; z < kTimeZones; ++z)
    grid->addWidget(new QLabel(QString("TZ%1\nAllowed").arg(z + 1)), 0, 2 + 2 * z, Qt::AlignCenter);
  for (int r = 0; r < kScheduleDays; ++r) {
    // d is the stored day and r the line on screen. Column names and the Active and Breaks arrays
    // use d, so OKButtonClick can run through the days without knowing the display order.
    const int d = kDayRows[r];
    grid->addWidget(new QLabel(kDayNames[r]), r + 1, 0);
    auto* start = new QLineEdit("00:00");
    start->setReadOnly(true);
    start->setFixedWidth(48);
    grid->addWidget(start, r + 1, 1);
    for (int z = 0; z < kTimeZones; ++z) {
      auto* e = new QLineEdit(accessP->FieldByName(TimeZoneActiveColumnName(d, z + 1))->AsBoolean() ? "Y" : "N");
      e->setMaxLength(1);
      e->setFixedWidth(28);
      e->setAlignment(Qt::AlignCenter);
      // A double-click flips the flag, as typing Y or N does.
      e->installEventFilter(this);
      Active[d][z] = e;
      grid->addWidget(e, r + 1, 2 + 2 * z);
      // Each break time sits in the grid between the two zones it separates: start in column 1,
      // zone 1 in column 2, break 1 in column 3, zone 2 in column 4. The last zone has no break
      // time after it and is closed by the fixed 24:00.
      if (z < kBreakTimes) {
        auto* b = new QLineEdit(QString::fromStdString(
            BreakTimeText(FieldMs(accessP->FieldByName(BreakTimeColumnName(d, z + 1))))));
        b->setFixedWidth(56);
        b->setAlignment(Qt::AlignCenter);
        Breaks[d][z] = b;
        grid->addWidget(b, r + 1, 3 + 2 * z);
      }
    }
    auto* end = new QLineEdit("24:00");
    end->setReadOnly(true);
    end->setFixedWidth(48);
    grid->addWidget(end, r + 1, 2 + 2 * kTimeZones);
  }
  layout->addLayout(grid);
  AddOkCancelRow(layout, OKButton, CancelButton);
  connect(OKButton, &QPushButton::clicked, this, [this] {
    if (OKButtonClick()) done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

bool TFEditAccessParameters::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick)
    if (auto* e = qobject_cast<QLineEdit*>(watched)) {
      // Whatever is not Y becomes Y, so an empty or mistyped box is repaired by a double-click,
      // while " y " turns into N. Returning true keeps the event from the line edit, which would
      // otherwise select the word.
      e->setText(e->text().trimmed().toUpper() == "Y" ? "N" : "Y");
      return true;
    }
  return QDialog::eventFilter(watched, event);
}

// Works in three stages: read and check every box, check the order of the break times, then write
// what differs into the row. The row is not posted here; EditAccessParameter does that once the
// dialog has closed with mrOk.
bool TFEditAccessParameters::OKButtonClick() {
  refusedAt_ = nullptr;
  // Reports one problem, puts the focus on the box that caused it and remembers that box in
  // refusedAt_. It returns false so that a check can leave the method with a single return
  // statement.
  auto refuse = [this](QLineEdit* at, const std::string& constant, const std::string& text) {
    refusedAt_ = at;
    at->setFocus();
    ShowMessageBox({constant, text, TMsgDlgType::mtError, mbOK});
    return false;
  };
  // Every text is read first: nothing reaches the row unless all of it fits.
  std::array<std::array<bool, kTimeZones>, kScheduleDays> active{};
  std::array<TBreakTimes, kScheduleDays> breaks{};
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 0; z < kTimeZones; ++z) {
      const QString t = Active[d][z]->text().trimmed().toUpper();
      if (t != "Y" && t != "N")
        return refuse(Active[d][z], "", "'" + Active[d][z]->text().toStdString() + "' is not Y or N");
      active[d][z] = t == "Y";
    }
    for (int b = 0; b < kBreakTimes; ++b) {
      try {
        breaks[d][b] = ParseBreakTime(Breaks[d][b]->text().toStdString());
      } catch (const std::exception& e) {
        return refuse(Breaks[d][b], "", e.what());
      }
    }
  }
  const std::string description = ToEngineText(dbeDescription->text());
  try {
    CheckColumnText(SchemaTable(kTableAccessP).Columns.at(SchemaTable(kTableAccessP).ColumnIndex(kColDescription)),
                    description);
  } catch (const std::exception& e) {
    return refuse(dbeDescription, "", e.what());
  }
  // The index returned is a stored day, which fits the Breaks array directly. The focus goes to
  // the second break time of that day, whichever pair was out of order.
  if (const std::optional<int> bad = FirstDayOutOfOrder(breaks))
    return refuse(Breaks[*bad][1], "sInvalidAPTimes", LangText("sInvalidAPTimes"));

  bool modified = false;
  // Writes a field when its value differs or when it is null. The null test is needed for break
  // times: a null reads as the unused value, so an unused box would look equal and the field would
  // stay null. Writing it counts as a modification.
  auto set = [&](TField* f, auto value, auto current, auto write) {
    if (current != value || f->IsNull()) {
      write(f, value);
      modified = true;
    }
  };
  // Times go back as a fraction of a day, the reverse of FieldMs: 21600000 is stored as 0.25. The
  // flags and break times are named from 1 while the arrays start at 0, hence the added one.
  TField* desc = accessP_->FieldByName(kColDescription);
  set(desc, description, desc->AsString(), [](TField* f, const std::string& v) { f->SetAsString(v); });
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 0; z < kTimeZones; ++z) {
      TField* f = accessP_->FieldByName(TimeZoneActiveColumnName(d, z + 1));
      set(f, active[d][z], f->AsBoolean(), [](TField* g, bool v) { g->SetAsBoolean(v); });
    }
    for (int b = 0; b < kBreakTimes; ++b) {
      TField* f = accessP_->FieldByName(BreakTimeColumnName(d, b + 1));
      set(f, breaks[d][b], FieldMs(f), [](TField* g, int32_t v) { g->SetAsDateTime(v / 86400000.0); });
    }
  }
  // The mask is replaced just when something was written, so pressing OK on an unchanged
  // definition leaves the row's controller mask as it was.
  if (modified) accessP_->FieldByName(kColControllers)->SetAsInteger(activeMask_);
  return true;
}

// ---------------------------------------------------------------------------
// Controller editor

TFEditController::TFEditController(TDataSet* controllers, TDataSet* holders, TDataSet* accessP, QWidget* parent)
    : QDialog(parent), controllers_(controllers), holders_(holders), accessP_(accessP) {
  RegisterApplicationTexts();
  setWindowTitle("Edit Controller");
  // The row enters edit state before any control is linked to it. This can throw when the row is
  // held elsewhere, and the caller is ready for that.
  controllers_->Edit();
  // Both values are kept as they were before the user touches anything. OKButtonClick compares
  // against them to recognise an activation, a deactivation or a time-sync master that was given
  // up.
  wasActive_ = controllers_->FieldByName(kColActive)->AsBoolean();
  wasTimeMaster_ = controllers_->FieldByName(kColTimeMaster)->AsBoolean();
  source_.SetDataSet(controllers);

  auto* layout = new QVBoxLayout(this);
  auto* band = new QLabel("<b>Edit Controller</b><br>Enter the details that define the operation of a dual-door controller.");
  band->setWordWrap(true);
  layout->addWidget(band);
  auto* top = new QGridLayout;
  top->addWidget(new QLabel("Controller # " + QString::number(controllers->FieldByName(kColDeviceID)->AsInteger())), 0, 0);
  dbcbActive = new QCheckBox("Active");
  dbcbTimeSyncMaster = new QCheckBox("Time-sync master");
  top->addWidget(dbcbActive, 0, 1);
  top->addWidget(dbcbTimeSyncMaster, 0, 2);
  // links_ owns the link objects for the life of the dialog. They refer to the control and to
  // source_, so the destructor clears them before it detaches the source.
  links_.push_back(std::make_unique<TCheckBoxLink>(dbcbActive, &source_, kColActive));
  links_.push_back(std::make_unique<TCheckBoxLink>(dbcbTimeSyncMaster, &source_, kColTimeMaster));
  auto* doorsBox = new QWidget;
  auto* doorsRow = new QHBoxLayout(doorsBox);
  doorsRow->addWidget(new QLabel("Number of doors"));
  dbrgNumberOfDoors = new QButtonGroup(this);
  for (int i = 0; i < 2; ++i) {
    auto* b = new QRadioButton(QString::number(i + 1));
    dbrgNumberOfDoors->addButton(b, i);
    doorsRow->addWidget(b);
  }
  top->addWidget(doorsBox, 0, 3);
  // Button id 0 stands for one door and id 1 for two; dbrgNumberOfDoorsChange tests the id and not
  // the stored text.
  links_.push_back(std::make_unique<TRadioGroupLink>(dbrgNumberOfDoors, &source_, kColDoors, QStringList{"1", "2"}));
  // Creates a box linked to a controller column and records it in edits_, which is the list
  // OKButtonClick checks. A box created without this helper would escape that check. The length
  // limit applies to character columns; for others Size is not used.
  auto edit = [&](const char* column) {
    auto* e = new QLineEdit;
    const TTableDef& t = SchemaTable(kTableControllers);
    const TColumnDef& def = t.Columns.at(t.ColumnIndex(column));
    if (def.Type == TColumnType::Character) e->setMaxLength(def.Size);
    links_.push_back(std::make_unique<TEditLink>(e, &source_, column));
    edits_.push_back({e, column});
    return e;
  };
  auto check = [&](const char* caption, const char* column) {
    auto* c = new QCheckBox(caption);
    links_.push_back(std::make_unique<TCheckBoxLink>(c, &source_, column));
    return c;
  };
  top->addWidget(new QLabel("Reader A"), 1, 0);
  top->addWidget(dbeReaderADescription = edit(kColReaderA), 1, 1);
  top->addWidget(new QLabel("Reader B"), 1, 2);
  top->addWidget(edit(kColReaderB), 1, 3);
  if (!controllers->FieldByName(kColVersion)->AsString().empty())
    top->addWidget(new QLabel("Version : " + FromEngineText(controllers->FieldByName(kColVersion)->AsString())), 2, 0);
  if (controllers->FieldByName(kColMemory)->AsInteger() != 0)
    top->addWidget(new QLabel("Memory (bytes) : " + QString::number(controllers->FieldByName(kColMemory)->AsInteger())), 2, 1);
  layout->addLayout(top);

  auto* doors = new QGridLayout;
  doors->addWidget(new QLabel("<b>Door A</b>"), 0, 1);
  doors->addWidget(new QLabel("<b>Door B</b>"), 0, 2);
  struct TDoorRow {
    const char* caption;
    const char* a;
    const char* b;
    bool bFollowsDoors;  // disabled for a one-door controller
  };
  const TDoorRow rows[] = {
      {"Relay strike time (s)", kColDoorAStrikeTime, kColDoorBStrikeTime, true},
      {"Relay open delay (s)", kColDoorAOpenDelay, kColDoorBOpenDelay, true},
      {"Allowed to open (s)", kColDoorAAllowedOpen, kColDoorBAllowedOpen, true},
      {"Left open (s)", kColDoorALeftOpen, kColDoorBLeftOpen, true},
      {"Anti-passback time (min)", kColReaderAAPBTime, kColReaderBAPBTime, false},
  };
  int r = 1;
  for (const TDoorRow& row : rows) {
    doors->addWidget(new QLabel(row.caption), r, 0);
    QLineEdit* a = edit(row.a);
    QLineEdit* b = edit(row.b);
    // Rows are recognised by the text of the column name; string_view compares characters, where
    // two plain pointers would compare addresses. The named members therefore do not depend on the
    // order of the table.
    if (std::string_view(row.a) == kColDoorAStrikeTime) dbeDoorAStrikeTime = a;
    if (std::string_view(row.a) == kColDoorALeftOpen) dbeDoorALeftOpen = a;
    if (row.bFollowsDoors) DoorBControls.push_back(b);
    doors->addWidget(a, r, 1);
    doors->addWidget(b, r, 2);
    ++r;
  }
  // The last value says whether the door B control is disabled for a one-door controller. It is
  // true for the door settings and false for the reader settings, so reader B can still be set up
  // when there is one door.
  const std::tuple<const char*, const char*, const char*, bool> checks[] = {
      {"Door switch", kColDoorASwitch, kColDoorBSwitch, true},
      {"Forced alarm output", kColDoorAForced, kColDoorBForced, true},
      {"Left-open alarm output", kColDoorALeft, kColDoorBLeft, true},
      {"Access trigger output", kColReaderAAccess, kColReaderBAccess, false},
      {"Denied trigger output", kColReaderADenied, kColReaderBDenied, false},
      {"Beep on alarm", kColReaderAAlarmBeep, kColReaderBAlarmBeep, false},
      {"Apply APB", kColReaderAAPB, kColReaderBAPB, false},
  };
  for (auto [caption, a, b, follows] : checks) {
    doors->addWidget(new QLabel(caption), r, 0);
    doors->addWidget(check("", a), r, 1);
    QCheckBox* cb = check("", b);
    if (follows) DoorBControls.push_back(cb);
    doors->addWidget(cb, r, 2);
    ++r;
  }
  for (const char* column : {kColDoorARelay, kColDoorBRelay}) {
    auto* box = new QWidget;
    auto* h = new QHBoxLayout(box);
    auto* group = new QButtonGroup(box);
    for (int i = 0; i < 2; ++i) {
      auto* b = new QRadioButton(i == 0 ? "Pulse" : "Toggle");
      group->addButton(b, i);
      h->addWidget(b);
    }
    links_.push_back(std::make_unique<TRadioGroupLink>(group, &source_, column, QStringList{kRelayPulse, kRelayToggle}));
    if (column == kColDoorBRelay) DoorBControls.push_back(box);
    doors->addWidget(box, r, column == kColDoorARelay ? 1 : 2);
  }
  // Both boxes were placed in row r, in columns 1 and 2, before the label is added; r moves on
  // here, once for the pair. The door state rows below follow the same pattern.
  doors->addWidget(new QLabel("Relay operation"), r++, 0);
  for (const char* column : {kColDoorAState, kColDoorBState}) {
    auto* box = new QWidget;
    auto* h = new QHBoxLayout(box);
    auto* group = new QButtonGroup(box);
    int i = 0;
    for (const char* caption : {"Normal", "Unlocked", "Locked"}) {
      auto* b = new QRadioButton(caption);
      group->addButton(b, i++);
      h->addWidget(b);
    }
    // The stored values do not follow the order of the buttons: Normal is "0", Unlocked is "2" and
    // Locked is "1". Sorting this list would swap the meaning of the last two buttons.
    links_.push_back(std::make_unique<TRadioGroupLink>(group, &source_, column, QStringList{"0", "2", "1"}));
    doors->addWidget(box, r, column == kColDoorAState ? 1 : 2);
  }
  doors->addWidget(new QLabel("Door state"), r++, 0);
  doors->addWidget(new QLabel("Pulse time (s)"), r, 0);
  doors->addWidget(edit(kColOCTPulseTime), r++, 1);
  auto* apb = new QWidget;
  auto* apbRow = new QHBoxLayout(apb);
  auto* apbGroup = new QButtonGroup(apb);
  for (int i = 0; i < 2; ++i) {
    auto* b = new QRadioButton(i == 0 ? "Local APB" : "Timed access");
    apbGroup->addButton(b, i);
    apbRow->addWidget(b);
  }
  links_.push_back(std::make_unique<TRadioGroupLink>(apbGroup, &source_, kColAPBType, QStringList{"0", "1"}));
  doors->addWidget(new QLabel("Anti-passback type"), r, 0);
  doors->addWidget(apb, r++, 1, 1, 2);
  layout->addLayout(doors);

  AddOkCancelRow(layout, OKButton, CancelButton);
  // idClicked fires for the user's clicks and not when the link sets the button from the row. The
  // constructor therefore calls dbrgNumberOfDoorsChange itself at the end, after the radio buttons
  // have been filled.
  connect(dbrgNumberOfDoors, &QButtonGroup::idClicked, this, [this] { dbrgNumberOfDoorsChange(); });
  connect(OKButton, &QPushButton::clicked, this, [this] {
    if (OKButtonClick()) done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] {
    CancelButtonClick();
    done(mrCancel);
  });
  dbrgNumberOfDoorsChange();
}

TFEditController::~TFEditController() {
  // A dialog closed through its frame leaves no row in edit state behind.
  if (controllers_->State() == dsEdit) controllers_->Cancel();
  // The links go first because they are attached to source_; only then is the source separated
  // from the borrowed data set.
  links_.clear();
  source_.SetDataSet(nullptr);
}

void TFEditController::dbrgNumberOfDoorsChange() {
  // With no button checked, checkedId is -1, and the controller is treated as having one door.
  const bool two = dbrgNumberOfDoors->checkedId() == 1;
  for (QWidget* w : DoorBControls) w->setEnabled(DoorBControlsEnabled(two ? 2 : 1));
}

void TFEditController::CancelButtonClick() {
  if (controllers_->State() == dsEdit) controllers_->Cancel();
}

// Sets or clears the four pending flags on the controller being edited and then brings the masks
// of card holders and access parameters in line. The controller row must be in edit state and is
// left unposted, while the holder and parameter rows are posted one by one.
void TFEditController::SetControllerPending(bool set) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (const char* flag : {kColDeleteHolders, kColCfgRequired, kColHolidaysRequired, kColDateTimeRequired})
    controllers_->FieldByName(flag)->SetAsBoolean(set);
  const int device = static_cast<int>(controllers_->FieldByName(kColDeviceID)->AsInteger());
  // Walks one table and works out the controller mask each row should have once this device is
  // switched on or off. Access parameters use a rule of their own that also looks at the key. The
  // controls are disabled during the walk so that views do not follow it.
  auto sweep = [&](TDataSet* ds, bool accessParameters) {
    if (!ds) return;
    ds->DisableControls();
    for (ds->First(); !ds->Eof(); ds->Next()) {
      TField* mask = ds->FieldByName(kColControllers);
      const TControllerMask before = static_cast<TControllerMask>(mask->AsInteger());
      const TControllerMask after =
          accessParameters
              ? AccessParameterMaskOnActivation(static_cast<int>(ds->FieldByName(kColKey)->AsInteger()), before, device, set)
              : HolderMaskOnActivation(before, device, set);
      // Rows that already have the right mask are skipped, which saves an edit and a post for
      // each. A null mask is written even if the computed value equals what was read, so the
      // column holds a real number afterwards.
      if (after == before && !mask->IsNull()) continue;
      ds->Edit();
      mask->SetAsInteger(after);
      ds->Post();
    }
    ds->EnableControls();
  };
  sweep(holders_, false);
  sweep(accessP_, true);
  QApplication::restoreOverrideCursor();
}

// Checks the typed text, settles what the change means for the controller, posts the row and
// finally sorts out the time-sync master. True closes the dialog. False keeps it open with the row
// still in edit state, so the user can correct the values and press OK again.
bool TFEditController::OKButtonClick() {
  // Every typed value is checked before anything is posted.
  for (auto& [e, column] : edits_) {
    const TTableDef& t = SchemaTable(kTableControllers);
    try {
      CheckColumnText(t.Columns.at(t.ColumnIndex(column)), ToEngineText(e->text()));
    } catch (const std::exception& ex) {
      e->setFocus();
      ShowError(ex.what());
      return false;
    }
  }
  // Pending edits of the controls reach the row.
  controllers_->UpdateRecord();
  // Tested after UpdateRecord, because a value still sitting in a control does not count as a
  // modification until it reaches the row. An unchanged row is cancelled to end the edit, and the
  // dialog closes as if saved.
  if (!controllers_->Modified()) {
    controllers_->Cancel();
    return true;
  }
  const bool active = controllers_->FieldByName(kColActive)->AsBoolean();
  // The action follows from the active flag now and when the dialog opened. A change that needs
  // nothing beyond a new configuration sets that one flag, activation sets all four and updates
  // the masks, and deactivation asks first.
  switch (ControllerOkAction(true, active, wasActive_)) {
    case TControllerOk::ConfigOnly:
      controllers_->FieldByName(kColCfgRequired)->SetAsBoolean(true);
      break;
    case TControllerOk::Activated:
      controllers_->FieldByName(kColCfgRequired)->SetAsBoolean(true);
      SetControllerPending(true);
      break;
    case TControllerOk::AskDeactivate: {
      const std::string text = LangText("sInactiveController1") + "\r" + LangText("sInactiveController2") + "\r" +
                               LangText("sInactiveController3") + "\r" + LangText("sInactiveController4");
      if (ShowMessageBox({"sInactiveController1", text, TMsgDlgType::mtConfirmation, mbYes | mbNo}) != mrYes) {
        // When the user declines, the active flag is put back before returning, so the dialog
        // stays open with the check box on. No mask has been touched yet, because
        // SetControllerPending runs after the answer.
        controllers_->FieldByName(kColActive)->SetAsBoolean(true);
        return false;
      }
      SetControllerPending(false);
      break;
    }
    default:
      break;
  }
  try {
    controllers_->Post();
  } catch (const std::exception& e) {
    // The row stays in edit state here and the dialog remains open. Cancel or closing the dialog
    // will discard the edit.
    ShowError(e.what());
    return false;
  }
  const int device = static_cast<int>(controllers_->FieldByName(kColDeviceID)->AsInteger());
  if (controllers_->FieldByName(kColTimeMaster)->AsBoolean()) {
    // The search for other masters happens after the post, since it moves the cursor away from the
    // edited controller. The bookmark brings the cursor back at the end, and the disabled controls
    // hide the journey from the grid.
    const TBookmarkData mark = controllers_->Bookmark();
    controllers_->DisableControls();
    std::vector<TTimeMasterRow> rows;
    for (controllers_->First(); !controllers_->Eof(); controllers_->Next())
      rows.push_back({static_cast<int>(controllers_->FieldByName(kColDeviceID)->AsInteger()),
                      controllers_->FieldByName(kColTimeMaster)->AsBoolean()});
    bool confirmed = true;
    if (TimeMasterNeedsConfirmation(rows, device))
      confirmed = ShowMessageBox({"", "The Time-sync master has been changed.\rConfirm that the current controller "
                                      "should be the new Time-sync master,",
                                  TMsgDlgType::mtConfirmation, mbYes | mbNo}) == mrYes;
    // Which controllers lose the flag depends on the answer: TimeMastersToClear receives it
    // together with the collected rows and the edited device. Each row named is located by device
    // number and posted separately.
    for (int clear : TimeMastersToClear(rows, device, confirmed))
      if (controllers_->Locate(kColDeviceID, TVariant::Integer(clear), 0)) {
        controllers_->Edit();
        controllers_->FieldByName(kColTimeMaster)->SetAsBoolean(false);
        controllers_->Post();
      }
    if (!mark.empty()) controllers_->GotoBookmark(mark);
    controllers_->EnableControls();
  } else if (wasTimeMaster_) {
    ShowMessageBox({"sTimeMasterNeeded1", LangText("sTimeMasterNeeded1") + "\r" + LangText("sTimeMasterNeeded2"),
                    TMsgDlgType::mtWarning, mbOK});
  }
  return true;
}

// ---------------------------------------------------------------------------
// Transactions page

TTransactionsPage::TTransactionsPage(const TReportRows* rows, TFilterFunction setTransactionFilter, QWidget* parent)
    : QWidget(parent), setFilter_(std::move(setTransactionFilter)) {
  auto* layout = new QVBoxLayout(this);
  pTXNFilter = new QWidget;
  auto* f = new QHBoxLayout(pTXNFilter);
  cbQuickrange = new QComboBox;
  cbQuickrange->addItems({"Today", "Yesterday", "This week", "Last week", "This month", "Last month", "Custom"});
  cbDateRangeType = new QComboBox;
  cbDateRangeType->addItems({"Prior to", "Between", "Since"});
  cbDateRangeType->setCurrentIndex(rtBetween);
  edStartDate = new QDateEdit;
  edEndDate = new QDateEdit;
  for (QDateEdit* d : {edStartDate, edEndDate}) {
    d->setDisplayFormat("dd/MM/yyyy");
    d->setCalendarPopup(true);
  }
  edStartTime = new QLineEdit;
  edEndTime = new QLineEdit;
  for (QLineEdit* t : {edStartTime, edEndTime}) {
    t->setInputMask("99:99:99;_");
    t->setFixedWidth(72);
  }
  Label69 = new QLabel("and");
  sbRefilterTxns = new QPushButton("Refilter");
  Txncount = new QLabel;
  // Without this the label would not paint its own background, and the alarm colour that
  // ApplyFilter puts into the palette would stay invisible.
  Txncount->setAutoFillBackground(true);
  Txncount->setMargin(3);
  for (QWidget* w : std::initializer_list<QWidget*>{cbQuickrange, cbDateRangeType, edStartDate, edStartTime, Label69,
                                                   edEndDate, edEndTime, sbRefilterTxns})
    f->addWidget(w);
  f->addStretch();
  f->addWidget(Txncount);
  layout->addWidget(pTXNFilter);
  auto* refreshRow = new QHBoxLayout;
  sbRefreshTxnDisplay = new QPushButton("Refresh");
  sbRefreshTxnDisplay->setObjectName("sbRefreshTxnDisplay");
  cbAutoTxnRefresh = new QCheckBox("Automatic display refresh");
  cbAutoTxnRefresh->setObjectName("cbAutoTxnRefresh");
  refreshRow->addWidget(sbRefreshTxnDisplay);
  refreshRow->addWidget(cbAutoTxnRefresh);
  refreshRow->addStretch();
  layout->addLayout(refreshRow);
  // Automatic downloads are off until the main window says otherwise.
  SetAutoTxnDownload(false);
  // Borrowed from the caller and possibly null. The pointer is kept for ShowPage, which needs the
  // number of rows to select the last one.
  rows_ = rows;
  TXNView = new TReportView;
  TXNView->SetRows(rows);
  if (rows) {
    // The three views; "Ungrouped" is active at first.
    auto layoutOf = [&](const QString& name, QStringList fields, const QString& group) {
      // Builds one view from a list of field names. Fields the row source does not know are left
      // out, and so is an unknown group field, so the same three views work with a source that
      // offers fewer columns.
      TReportLayout l;
      l.name = name;
      for (const QString& field : fields)
        if (rows->FieldIndex(field) >= 0) l.columns.push_back({field, {}, 160, true});
      if (rows->FieldIndex(group) >= 0) l.groupField = group;
      return l;
    };
    TXNView->AddView(layoutOf("GroupOwner", {"FullName", "Datestamp", "DescriptionWithoutName", "Card Number", "Location"}, "FullName"));
    TXNView->AddView(layoutOf("GroupDate", {"Date", "Time", "Description", "Card Number", "Location"}, "Date"));
    TXNView->AddView(layoutOf("Ungrouped", {"Datestamp", "DescriptionWithoutName", "First Name", "Last Name", "Card Number", "Location"}, ""));
    TXNView->SetActiveView("Ungrouped");
  }
  // The delegate ignores the row number and judges each cell by its text alone. Its parent is the
  // view, which deletes it.
  TXNView->setItemDelegate(new TReportTextColourDelegate(
      [](int, const QString& text, bool selected) { return DeniedCellColour(text, selected); }, TXNView));
  layout->addWidget(TXNView, 1);
  pTXNFilter->setVisible(false);

  // activated reports a choice by the user and not a call of setCurrentIndex. The handlers can
  // therefore set the combo boxes themselves without starting each other again.
  connect(cbQuickrange, &QComboBox::activated, this, [this](int i) { QuickRangeChanged(i, TodayDate()); });
  connect(cbDateRangeType, &QComboBox::activated, this, [this] { RangeTypeChanged(); });
  connect(sbRefilterTxns, &QPushButton::clicked, this, [this] { ApplyFilter(); });
  connect(sbRefreshTxnDisplay, &QPushButton::clicked, this, [this] { ShowPage(); });
  connect(cbAutoTxnRefresh, &QCheckBox::clicked, this, [this] { AutoTxnRefreshClick(); });
  // A date or time changed by hand no longer matches a named range, so the box switches to Custom.
  // dateChanged also fires when the code sets a date; settingRange_ is true during such changes
  // and keeps the chosen range in the box.
  auto toCustom = [this] {
    if (!settingRange_) cbQuickrange->setCurrentIndex(kQuickRangeCustom);
  };
  connect(edStartDate, &QDateEdit::dateChanged, this, toCustom);
  connect(edEndDate, &QDateEdit::dateChanged, this, toCustom);
  connect(edStartTime, &QLineEdit::textEdited, this, toCustom);
  connect(edEndTime, &QLineEdit::textEdited, this, toCustom);
  // "Today" is on the panel from the start, so the first switch to filtering
  // shows today's transactions.
  settingRange_ = true;
  // The result is used without a test, which relies on index 0, the entry "Today", having a range.
  // The filter itself is not applied yet; that happens when filtering is switched on.
  const TDateRange today = *QuickRangeDates(0, TodayDate());
  edStartDate->setDate(QDateOfSerial(today.Start));
  edEndDate->setDate(QDateOfSerial(today.End));
  edStartTime->setText(kQuickRangeStartTime);
  edEndTime->setText(kQuickRangeEndTime);
  settingRange_ = false;
  RangeTypeChanged();
}

// The rows belong to the caller, while the view is a child that Qt deletes after this destructor.
// Detaching them now means the view cannot reach for rows that may be gone by then.
TTransactionsPage::~TTransactionsPage() { TXNView->SetRows(nullptr); }

// Shows the second date and time for "Between" alone. Hiding them does not take them out of use:
// ApplyFilter still reads both ends, so a hidden end time must be valid as well.
void TTransactionsPage::RangeTypeChanged() {
  const bool between = cbDateRangeType->currentIndex() == rtBetween;
  Label69->setVisible(between);
  edEndDate->setVisible(between);
  edEndTime->setVisible(between);
}

// Fills the panel for a named range and filters at once. The current day is a parameter, so the
// result does not depend on the clock. An index without a range, such as Custom, keeps the dates
// but still resets both times and the range type.
void TTransactionsPage::QuickRangeChanged(int index, double today) {
  cbQuickrange->setCurrentIndex(index);
  cbDateRangeType->setCurrentIndex(rtBetween);
  RangeTypeChanged();
  settingRange_ = true;
  edStartTime->setText(kQuickRangeStartTime);
  edEndTime->setText(kQuickRangeEndTime);
  if (const std::optional<TDateRange> r = QuickRangeDates(index, today)) {
    edStartDate->setDate(QDateOfSerial(r->Start));
    edEndDate->setDate(QDateOfSerial(r->End));
  }
  settingRange_ = false;
  ApplyFilter();
}

// Reads both ends, installs the filter, rebuilds the view and shows the count. If a time cannot be
// used, a message appears and false is returned before the filter or the list has been touched.
bool TTransactionsPage::ApplyFilter() {
  double start = 0, end = 0;
  try {
    start = FilterDateTime(SerialOfQDate(edStartDate->date()), edStartTime->text().toStdString());
    end = FilterDateTime(SerialOfQDate(edEndDate->date()), edEndTime->text().toStdString());
  } catch (const std::exception& e) {
    ShowError(e.what());
    return false;
  }
  // setFilter_ receives the condition text with both limits and returns the number of
  // transactions. It has to run before Rebuild, because the view takes its rows from the result.
  // Without the function the count shown is zero.
  const int64_t count = setFilter_ ? setFilter_(BuildTxnWhere(filtering_, cbDateRangeType->currentIndex()), start, end) : 0;
  TXNView->Rebuild();
  Txncount->setText(QString::fromStdString(TxnCountText(count)));
  QPalette p = Txncount->palette();
  const bool alarming = TxnCountAlarming(count);
  p.setColor(QPalette::Window, alarming ? QColor(0x80, 0, 0) : QColor(Qt::white));
  p.setColor(QPalette::WindowText, alarming ? QColor(Qt::white) : QColor(Qt::black));
  Txncount->setPalette(p);
  return true;
}

// Also serves the Refresh button. It reloads the list with or without the filter and then moves to
// the last row, if there is one.
void TTransactionsPage::ShowPage() {
  if (filtering_) {
    // The panel's range read afresh; a time that does not exist keeps the
    // list as it was.
    if (!ApplyFilter()) return;
  } else {
    // All transactions again; the count belongs to the filter and stays.
    if (setFilter_) setFilter_("", 0, 0);
    TXNView->Rebuild();
  }
  // The newest transaction is the last row, and the one the operator sees.
  if (rows_ && rows_->RowCount() > 0) TXNView->SetCurrentRow(rows_->RowCount() - 1);
}

void TTransactionsPage::SetAutoTxnDownload(bool on) {
  sbRefreshTxnDisplay->setVisible(on);
  cbAutoTxnRefresh->setVisible(on);
}

// While the display refreshes by itself the manual button is disabled, and it comes back when the
// box is cleared. The hook is told first.
void TTransactionsPage::AutoTxnRefreshClick() {
  const bool on = cbAutoTxnRefresh->isChecked();
  if (OnAutoTxnRefresh) OnAutoTxnRefresh(on);
  sbRefreshTxnDisplay->setEnabled(!on);
}

// A call that changes nothing is ignored, which avoids a needless reload. filtering_ is set before
// ApplyFilter because the condition is built from it. Switching off removes the condition and
// leaves the panel's values for the next time.
void TTransactionsPage::SetFiltering(bool on) {
  if (on == filtering_) return;
  filtering_ = on;
  pTXNFilter->setVisible(on);
  if (on) {
    ApplyFilter();
  } else {
    if (setFilter_) setFilter_("", 0, 0);
    TXNView->Rebuild();
  }
}

// ---------------------------------------------------------------------------
// Maintenance page

TMaintenancePage::TMaintenancePage(QWidget* parent) : QWidget(parent) {
  RegisterApplicationTexts();
  auto* layout = new QGridLayout(this);
  // Up to the connections below this is layout alone. The real work is done by hooks the owner
  // supplies, such as BackupDatabase or RepairTables; a button whose hook is missing has no effect
  // on data.
  layout->addWidget(new QLabel("Delete Transactions older than"), 0, 0);
  edTruncDays = new QLineEdit("30");
  edTruncDays->setFixedWidth(60);
  layout->addWidget(edTruncDays, 0, 1);
  layout->addWidget(new QLabel("days"), 0, 2);
  edTruncBefore = new QDateEdit;
  edTruncBefore->setDisplayFormat("dd/MM/yyyy");
  edTruncBefore->setCalendarPopup(true);
  layout->addWidget(edTruncBefore, 0, 3);
  sbDeleteTxns = new QPushButton("Delete now");
  layout->addWidget(sbDeleteTxns, 0, 4);
  CheckBox1 = new QCheckBox("Automatically remove old transactions on startup");
  layout->addWidget(CheckBox1, 1, 0, 1, 5);
  layout->addWidget(new QLabel("Default Backup\\Restore directory"), 2, 0);
  edDefaultdir = new QLineEdit;
  layout->addWidget(edDefaultdir, 2, 1, 1, 3);
  sbSelectRestoreDir = new QPushButton("...");
  layout->addWidget(sbSelectRestoreDir, 2, 4);

  auto* choices = new QHBoxLayout;
  RadioButton1 = new QRadioButton("Backup");
  RadioButton2 = new QRadioButton("Restore");
  RadioButton3 = new QRadioButton("Repair\\Optimize");
  for (QRadioButton* r : {RadioButton1, RadioButton2, RadioButton3}) choices->addWidget(r);
  choices->addStretch(1);
  layout->addLayout(choices, 3, 0, 1, 5);
  BackupControl = new QStackedWidget;
  layout->addWidget(BackupControl, 4, 0, 1, 5);
  layout->setRowStretch(4, 1);

  tsBackup = new QWidget;
  auto* backup = new QVBoxLayout(tsBackup);
  btnDownloadNow = new QPushButton("Download controller memory now");
  btnCreateNow = new QPushButton("Create a database backup now");
  backup->addWidget(btnDownloadNow);
  backup->addWidget(btnCreateNow);
  backup->addStretch(1);

  tsRestore = new QWidget;
  auto* restore = new QGridLayout(tsRestore);
  lRefreshRestoreTree = new QLabel("<a href=\"#\">(Refresh)</a>");
  restore->addWidget(lRefreshRestoreTree, 0, 0);
  RestoreTreeView = new QTreeWidget;
  RestoreTreeView->setHeaderHidden(true);
  restore->addWidget(RestoreTreeView, 1, 0);
  auto* details = new QVBoxLayout;
  pNoneSelected = new QLabel("None selected");
  lblFileType = new QLabel;
  lblCreatedOn = new QLabel;
  btnRestoreNow = new QPushButton("Restore now");
  btnRestoreNow->setEnabled(false);
  for (QWidget* w : std::initializer_list<QWidget*>{pNoneSelected, lblFileType, lblCreatedOn, btnRestoreNow})
    details->addWidget(w);
  details->addStretch(1);
  restore->addLayout(details, 1, 1);
  restore->setColumnStretch(0, 1);

  tsRepair = new QWidget;
  auto* repair = new QGridLayout(tsRepair);
  sbRepairNow = new QPushButton("Repair now");
  sbOptimiseNow = new QPushButton("Optimize now");
  CheckBox2 = new QCheckBox("Automatically repair database on startup");
  CheckBox3 = new QCheckBox("Automatically optimize database on startup");
  repair->addWidget(sbRepairNow, 0, 0);
  repair->addWidget(CheckBox2, 0, 1);
  repair->addWidget(sbOptimiseNow, 1, 0);
  repair->addWidget(CheckBox3, 1, 1);
  Results = new QPlainTextEdit;
  Results->setReadOnly(true);
  Results->hide();
  repair->addWidget(Results, 2, 0, 1, 2);
  repair->setRowStretch(3, 1);

  for (QWidget* w : {tsBackup, tsRestore, tsRepair}) BackupControl->addWidget(w);
  // toggled fires for the button switched off as well as for the one switched on, so each handler
  // acts just when its own button is on.
  connect(RadioButton1, &QRadioButton::toggled, this, [this](bool on) { if (on) BackupControl->setCurrentWidget(tsBackup); });
  connect(RadioButton2, &QRadioButton::toggled, this, [this](bool on) { if (on) BackupControl->setCurrentWidget(tsRestore); });
  connect(RadioButton3, &QRadioButton::toggled, this, [this](bool on) { if (on) BackupControl->setCurrentWidget(tsRepair); });
  // Checked after the handlers are connected, so this call also selects the backup page.
  RadioButton1->setChecked(true);

  connect(lRefreshRestoreTree, &QLabel::linkActivated, this, [this] { RefreshRestoreTree(); });
  connect(RestoreTreeView, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (!item) {
      ShowFileDetails(QString());
      return;
    }
    ShowFileDetails(item->data(0, Qt::UserRole).toString());
  });
  connect(btnRestoreNow, &QPushButton::clicked, this, [this] { RestoreNow(); });
  connect(edTruncDays, &QLineEdit::textEdited, this, [this] { TruncDaysChanged(TodayDate()); });
  connect(edTruncBefore, &QDateEdit::userDateChanged, this, [this] { TruncBeforeChanged(TodayDate()); });
  connect(edDefaultdir, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (WriteSetting) WriteSetting("DefaultBackupFolder", t.toStdString());
  });
  connect(sbSelectRestoreDir, &QPushButton::clicked, this, [this] { SelectRestoreDir(); });
  // Only the operator's clicks write: loading the boxes from the settings
  // must not write them back.
  for (auto [box, name] : {std::pair{CheckBox1, "Autotruncate"}, {CheckBox2, "AutoRepair"}, {CheckBox3, "AutoOptimize"}})
    connect(box, &QCheckBox::clicked, this, [this, name = name](bool on) {
      if (WriteFlag) WriteFlag(name, on);
    });
  connect(sbDeleteTxns, &QPushButton::clicked, this, [this] {
    try {
      TruncDaysChanged(TodayDate());  // shows the age actually used
      const std::optional<int> days = ParseTruncationDays(edTruncDays->text().toStdString());
      if (days && TruncateTransactions) TruncateTransactions(*days);
    } catch (const std::exception& e) {
      ShowError(e.what());
    }
  });
  connect(btnCreateNow, &QPushButton::clicked, this, [this] { CreateBackup(NowDateTime()); });
  connect(btnDownloadNow, &QPushButton::clicked, this, [this] { DownloadMemoryNow(NowDateTime()); });
  connect(sbRepairNow, &QPushButton::clicked, this, [this] { RepairNow(); });
  connect(sbOptimiseNow, &QPushButton::clicked, this, [this] { OptimiseNow(); });
  TruncDaysChanged(TodayDate());
}

// The days box leads: its text is parsed, the date box is set from it and the setting is saved.
// Text that cannot be used shows a message; text that yields no number changes nothing, so a
// half-typed entry is tolerated.
void TMaintenancePage::TruncDaysChanged(double today) {
  std::optional<int> days;
  try {
    days = ParseTruncationDays(edTruncDays->text().toStdString());
  } catch (const std::exception& e) {
    ShowError(e.what());
    return;
  }
  if (!days) return;
  // QDateEdit reports a date set by code as well as one chosen by the user. Without the blocker
  // this call would run TruncBeforeChanged, which would rewrite the days and come straight back
  // here.
  const QSignalBlocker quiet(edTruncBefore);
  edTruncBefore->setDate(QDateOfSerial(TruncationBeforeDate(today, *days)));
  // The box is rewritten only if its text is not already the plain number. setText moves the
  // cursor to the end, which would disturb typing if it were done on each key.
  if (std::to_string(*days) != edTruncDays->text().trimmed().toStdString()) edTruncDays->setText(QString::number(*days));
  if (WriteSetting) WriteSetting("TruncDays", std::to_string(*days));
}

// Converts the chosen date into an age in days and then takes the same path as typed days. The
// date box is set again from the result there, so the two boxes end up in agreement.
void TMaintenancePage::TruncBeforeChanged(double today) {
  edTruncDays->setText(QString::number(TruncationDaysFor(today, SerialOfQDate(edTruncBefore->date()))));
  TruncDaysChanged(today);
}

void TMaintenancePage::ShowFileDetails(const QString& path) {
  // A folder is never a backup, whatever its name says.
  const bool folder = path.isEmpty() || QFileInfo(path).isDir();
  const std::string label = folder ? std::string() : BackupFileKindLabel(path.toStdString());
  // An empty label means there is no usable backup under this path: no selection, a folder or an
  // unknown kind of file. In these cases the hint is shown and the type and date are blank.
  pNoneSelected->setVisible(label.empty());
  lblFileType->setText(QString::fromStdString(label));
  const QFileInfo info(path);
  // The date shown is the file's last modification time.
  lblCreatedOn->setText(label.empty() ? QString() : info.lastModified().toString("hh:mm.ss, ddd dd MMM yyyy"));
  btnRestoreNow->setEnabled(RestoreActionFor(path.toStdString(), folder) != TRestoreAction::None);
}

// Works from the selected path and decides afresh from the file on disk, not from what the panel
// shows. A database backup is restored after a confirmation; a memory image is handed straight to
// its upload hook.
void TMaintenancePage::RestoreNow() {
  const QString path = SelectedRestorePath();
  if (path.isEmpty()) return;
  const QFileInfo info(path);
  // The file may have gone since it was chosen: say so rather than hand a
  // missing archive on.
  if (!info.isDir() && !info.exists()) {
    ShowError("The file " + path.toStdString() + " does not exist any more");
    RefreshRestoreTree();
    return;
  }
  switch (RestoreActionFor(path.toStdString(), info.isDir())) {
    case TRestoreAction::MemoryImage:
      if (UploadMemoryImage) UploadMemoryImage(path.toStdString());
      break;
    case TRestoreAction::DatabaseBackup:
      if (ShowMessageBox({"sConfirmRestoreDatabase", LangText("sConfirmRestoreDatabase"), TMsgDlgType::mtWarning,
                          mbYes | mbNo}) == mrYes &&
          RestoreDatabase)
        RestoreDatabase(path.toStdString());
      break;
    case TRestoreAction::None:
      break;
  }
}

void TMaintenancePage::DownloadMemoryNow(double now) {
  if (!DownloadMemory) return;
  std::string folder = edDefaultdir->text().toStdString();
  // Adds a separator when the folder lacks one, so "/data" and "/data/" lead to the same file. An
  // empty folder gets none, since a leading slash would point the name at the root directory.
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
  DownloadMemory(folder + SuggestedBackupName(now));
}

// Adds one line per table. An empty error text means success, so a line reads like "Users: OK",
// and otherwise the engine's message follows the name.
void TMaintenancePage::ShowResults(const std::vector<TMaintenanceResult>& results) {
  for (const TMaintenanceResult& r : results)
    Results->appendPlainText(QString::fromStdString(r.Table) + ": " +
                             (r.Error.empty() ? QStringLiteral("OK") : FromEngineText(r.Error)));
}

void TMaintenancePage::RepairNow() {
  // Old results go before the work starts, so that after a failure the previous run's lines cannot
  // be mistaken for this one's. OptimiseNow does the same.
  Results->clear();
  try {
    if (RepairTables) ShowResults(RepairTables());
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TMaintenancePage::OptimiseNow() {
  Results->clear();
  try {
    if (OptimizeTables) ShowResults(OptimizeTables());
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TMaintenancePage::SelectRestoreDir() {
  const QString start = edDefaultdir->text();
  // BrowseFolder, when supplied, takes the place of Qt's folder dialog. Either way an empty answer
  // means the user cancelled, and nothing changes.
  const QString chosen =
      BrowseFolder ? BrowseFolder(start)
                   : QFileDialog::getExistingDirectory(this, "Select Default Backup\\Restore Directory", start);
  if (chosen.isEmpty()) return;
  edDefaultdir->setText(chosen);
  // setText does not fire textEdited, so the handler that saves typed folders does not run and the
  // setting has to be written here.
  if (WriteSetting) WriteSetting("DefaultBackupFolder", chosen.toStdString());
  RefreshRestoreTree();
}

// Offers a suggested name through AskBackupName and stops if that hook is missing or declines. The
// archive path is built inside a try block, because an unusable name or folder is reported by
// exception; the backup hook then receives the finished path.
void TMaintenancePage::CreateBackup(double now) {
  std::string name = SuggestedBackupName(now);
  if (!AskBackupName || !AskBackupName(name)) return;
  std::string path;
  try {
    path = BackupArchivePath(edDefaultdir->text().toStdString(), name);
  } catch (const std::exception& e) {
    ShowError(e.what());
    return;
  }
  if (BackupDatabase) BackupDatabase(path);
}

// Run when the page is opened. A folder that is set but missing is created together with its
// parents. If that fails the message appears and the refresh below leaves the tree empty.
void TMaintenancePage::ShowPage() {
  const QString dir = edDefaultdir->text();
  if (!dir.isEmpty() && !QDir().mkpath(dir)) ShowError("Cannot create the folder " + dir.toStdString());
  RefreshRestoreTree();
  RadioButton1->setChecked(true);
}

namespace {

// Deep enough for any backup folder a person keeps; a cap so a folder that
// loops back through links cannot run the walk forever.
constexpr int kRestoreTreeDepth = 16;

// Adds subfolders first and then the files that BackupFileKindLabel recognises. The root is filled
// at depth 0, so with a limit of 16 items appear down to sixteen levels below it, and folders on
// the last level are listed but not opened.
void FillRestoreFolder(QTreeWidgetItem* parent, const QString& folder, int depth) {
  if (depth >= kRestoreTreeDepth) return;
  QDir dir(folder);
  // Links to folders are not followed: a link back up would repeat the tree.
  const QFileInfoList folders =
      dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& f : folders) {
    auto* item = new QTreeWidgetItem(parent, QStringList{f.fileName()});
    // The full path is stored with the item because the visible text is just the name.
    // SelectedRestorePath and the selection handler read it from the same role.
    item->setData(0, Qt::UserRole, f.filePath());
    FillRestoreFolder(item, f.filePath(), depth + 1);
  }
  const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& f : files) {
    if (BackupFileKindLabel(f.filePath().toStdString()).empty()) continue;
    auto* item = new QTreeWidgetItem(parent, QStringList{f.fileName()});
    item->setData(0, Qt::UserRole, f.filePath());
  }
}

}  // namespace

void TMaintenancePage::RefreshRestoreTree() {
  RestoreTreeView->clear();
  // Clears the details panel and disables the restore button, since the file they described is no
  // longer selected. This happens before the early return, so it also holds when the folder is
  // empty or missing.
  ShowFileDetails(QString());
  const QString dir = edDefaultdir->text();
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) return;
  auto* root = new QTreeWidgetItem(RestoreTreeView, QStringList{QDir(dir).absolutePath()});
  // The root uses the absolute path, and the paths below it are built on that. They stay valid
  // even if the program's working directory changes.
  root->setData(0, Qt::UserRole, QDir(dir).absolutePath());
  FillRestoreFolder(root, QDir(dir).absolutePath(), 0);
  RestoreTreeView->expandAll();
}

QString TMaintenancePage::SelectedRestorePath() const {
  const QTreeWidgetItem* item = RestoreTreeView->currentItem();
  return item ? item->data(0, Qt::UserRole).toString() : QString();
}

// ---------------------------------------------------------------------------
// Configuration report

TReportMemoryRows* NewConfigReportRows() {
  // The caller owns the returned object. The order of these columns has to match the order of the
  // values in BuildConfigReport, which fills its rows by position.
  return new TReportMemoryRows({{"Group", "Group"}, {"Property", "Property"}, {"Value", "Value"}});
}

// Describes the controller the data set stands on; the cursor is not moved. Report fields without
// a group caption and fields the data set does not have are left out, whereas a null field keeps
// its row with an empty value.
void BuildConfigReport(TDataSet& controllers, TReportMemoryRows& rows) {
  rows.Clear();
  for (const TConfigReportField& f : ConfigReportFields()) {
    const std::string caption = ConfigGroupCaption(f.Tag);
    if (caption.empty()) continue;
    TField* field = controllers.FindField(f.Field);
    if (!field) continue;
    QString value;
    if (field->IsNull()) {
      value = QString();
    } else if (f.TrueText) {
      value = field->AsBoolean() ? f.TrueText : f.FalseText;
    } else if (f.OneDecimal) {
      // One digit after the point in all cases: 3 is shown as "3.0" and 2.25 does not keep its
      // second digit.
      value = QString::number(field->AsFloat(), 'f', 1);
    } else {
      value = FromEngineText(field->AsString());
    }
    rows.AddRow({QString::fromStdString(caption), QString::fromUtf8(f.Label), value});
  }
}

// ---------------------------------------------------------------------------
// Program settings

TProgramSettingsPage::TProgramSettingsPage(TSettingsAccess settings, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)) {
  auto* layout = new QGridLayout(this);
  // The settings store holds the company name as UTF-8, as the main window
  // and the exports read it.
  edCompanyName = new QLineEdit(QString::fromStdString(settings_.Read(kCompanyName, TVariant::String("")).AsString()));
  cbAutoTxnDownload = new QCheckBox("Enabled automatic transaction downloads");
  cbAutoTxnDownload->setChecked(settings_.Read(kAutoTxnDownload, TVariant::Boolean(false)).AsBoolean());
  // Both limits come from StoredDownloadRate, given the smallest and the largest int. The box and
  // the stored value thus follow one rule, and a change of the limits needs to be made there
  // alone.
  seTxnDownloadRate = new QSpinBox;
  // Below one minute a download would start every second.
  seTxnDownloadRate->setRange(StoredDownloadRate(INT_MIN), StoredDownloadRate(INT_MAX));
  // Must follow setRange: a spin box starts with a maximum of 99 and would cut the default of 240
  // minutes, four hours, down to that.
  seTxnDownloadRate->setValue(StoredDownloadRate(static_cast<int>(settings_.Read(kTxnDownloadRate, TVariant::Integer(240)).AsInteger())));
  layout->addWidget(new QLabel("Company name"), 0, 0);
  layout->addWidget(edCompanyName, 0, 1);
  layout->addWidget(cbAutoTxnDownload, 1, 0, 1, 2);
  layout->addWidget(new QLabel("Download every (minutes)"), 2, 0);
  layout->addWidget(seTxnDownloadRate, 2, 1);
  layout->setRowStretch(3, 1);
  // The handlers are connected after the controls have been filled, so loading the settings does
  // not write them back. From here on each change is saved first and then announced through its
  // hook.
  connect(edCompanyName, &QLineEdit::textEdited, this, [this](const QString& t) {
    settings_.Write(kCompanyName, TVariant::String(t.toStdString()));
    if (OnCompanyName) OnCompanyName(t);
  });
  connect(cbAutoTxnDownload, &QCheckBox::toggled, this, [this](bool on) {
    settings_.Write(kAutoTxnDownload, TVariant::Boolean(on));
    if (OnAutoTxnDownload) OnAutoTxnDownload(on);
  });
  connect(seTxnDownloadRate, &QSpinBox::valueChanged, this, [this](int v) {
    settings_.Write(kTxnDownloadRate, TVariant::Integer(StoredDownloadRate(v)));
    if (OnTxnDownloadRate) OnTxnDownloadRate(StoredDownloadRate(v));
  });
}

// ---------------------------------------------------------------------------
// Group settings

TGroupSettingsPage::TGroupSettingsPage(TSettingsAccess settings, QWidget* parent)
    : QWidget(parent), settings_(std::move(settings)) {
  RegisterApplicationTexts();
  auto* layout = new QGridLayout(this);
  for (int n = 0; n < kGroupCount; ++n) {
    UseGroup[n] = new QCheckBox(QString("Use Group %1, named as").arg(n + 1));
    GroupName[n] = new QLineEdit;
    UseUDF[n] = new QCheckBox(QString("Use UDF %1, named as").arg(n + 1));
    UDFName[n] = new QLineEdit;
    layout->addWidget(UseGroup[n], n, 0);
    layout->addWidget(GroupName[n], n, 1);
    layout->addWidget(UseUDF[n], n, 2);
    layout->addWidget(UDFName[n], n, 3);
    // Joins one check box with its name box and their two settings. The lambda copies the pointers
    // and setting names it needs, since bind and the loop variable are gone by the time a signal
    // arrives. Settings are numbered from 1, the arrays from 0.
    auto bind = [this, n](QCheckBox* use, QLineEdit* name, const std::string& useSetting, const std::string& nameSetting) {
      connect(use, &QCheckBox::toggled, this, [this, name, useSetting](bool on) {
        name->setEnabled(on);
        // toggled also fires when ShowPage sets the boxes. The name box is enabled or disabled in
        // that case too, but nothing is written back and the focus stays where it is.
        if (loading_) return;
        settings_.Write(useSetting, TVariant::Boolean(on));
        // A group or field just taken into use wants its name next.
        if (on && isVisible()) name->setFocus();
      });
      connect(name, &QLineEdit::textEdited, this, [this, nameSetting](const QString& t) {
        settings_.Write(nameSetting, TVariant::String(ToEngineText(t)));
      });
    };
    bind(UseGroup[n], GroupName[n], UseGroupName(n + 1), GroupDescriptionName(n + 1));
    bind(UseUDF[n], UDFName[n], UseUDFName(n + 1), UDFDescriptionName(n + 1));
  }
  layout->setRowStretch(kGroupCount, 1);
  ShowPage();
}

// Reads all settings again, so changes made elsewhere show up when the page is opened. loading_ is
// true throughout and stops the handlers from saving the values just read.
void TGroupSettingsPage::ShowPage() {
  loading_ = true;
  for (int n = 0; n < kGroupCount; ++n) {
    UseGroup[n]->setChecked(settings_.Read(UseGroupName(n + 1), TVariant::Boolean(false)).AsBoolean());
    UseUDF[n]->setChecked(settings_.Read(UseUDFName(n + 1), TVariant::Boolean(false)).AsBoolean());
    GroupName[n]->setText(FromEngineText(settings_.Read(GroupDescriptionName(n + 1), TVariant::String("")).AsString()));
    UDFName[n]->setText(FromEngineText(settings_.Read(UDFDescriptionName(n + 1), TVariant::String("")).AsString()));
    // Set explicitly because toggled does not fire when a box keeps its state. On the first call
    // an unchecked box stays unchecked, and its name box would otherwise remain enabled.
    GroupName[n]->setEnabled(UseGroup[n]->isChecked());
    UDFName[n]->setEnabled(UseUDF[n]->isChecked());
  }
  loading_ = false;
}

// Takes the names from the controls and not from the settings store. Entry n belongs to group n +
// 1; GroupNameList also gets the text for groups that are not in use. UDFNames works the same way.
std::array<std::string, kGroupCount> TGroupSettingsPage::GroupNames() const {
  std::array<bool, kGroupCount> use;
  std::array<std::string, kGroupCount> names;
  for (int n = 0; n < kGroupCount; ++n) {
    use[n] = UseGroup[n]->isChecked();
    names[n] = ToEngineText(GroupName[n]->text());
  }
  return GroupNameList(use, names, LangText("sUnused"));
}

std::array<std::string, kUDFCount> TGroupSettingsPage::UDFNames() const {
  std::array<bool, kUDFCount> use;
  std::array<std::string, kUDFCount> names;
  for (int n = 0; n < kUDFCount; ++n) {
    use[n] = UseUDF[n]->isChecked();
    names[n] = ToEngineText(UDFName[n]->text());
  }
  return GroupNameList(use, names, LangText("sUnused"));
}

// ---------------------------------------------------------------------------
// Group lists

TGroupListsPage::TGroupListsPage(std::array<TDataSet*, kGroupCount> groups, QWidget* parent)
    : QWidget(parent), groups_(groups) {
  RegisterApplicationTexts();
  auto* layout = new QVBoxLayout(this);
  ComboBox5 = new QComboBox;
  GroupGrid = new QTableView;
  GroupGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  GroupGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Label53 = new QLabel;
  layout->addWidget(ComboBox5);
  layout->addWidget(GroupGrid, 1);
  auto* row = new QHBoxLayout;
  // The three buttons differ in caption and in the member function they call, so one loop makes
  // them all. The function pointer is copied into the handler, because the loop's own variable
  // does not last.
  for (auto [caption, action] : {std::pair{"Add", &TGroupListsPage::AddItem}, {"Edit", &TGroupListsPage::EditGroupItem},
                                 {"Delete", &TGroupListsPage::DeleteItem}}) {
    auto* b = new QPushButton(caption);
    connect(b, &QPushButton::clicked, this, [this, action = action] { (this->*action)(); });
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
  connect(Label54, &QPushButton::clicked, this, [this] {
    if (OnSettingsLink) OnSettingsLink();
  });
  connect(ComboBox5, &QComboBox::activated, this, [this] { GroupChanged(); });
  connect(GroupGrid, &QTableView::doubleClicked, this, [this] { EditGroupItem(); });
}

TGroupListsPage::~TGroupListsPage() {
  delete model_;
  source_.SetDataSet(nullptr);
}

// Fills the list with the groups in use and starts on the first. numbers_ grows in step with the
// combo box and translates a list position into a group number. GroupChanged is called directly
// because activated does not fire for setCurrentIndex.
void TGroupListsPage::ShowPage(const std::array<bool, kGroupCount>& inUse, const std::array<std::string, kGroupCount>& names) {
  ComboBox5->clear();
  numbers_.clear();
  // Each entry keeps its group number: two groups of one name stay apart.
  for (int n = 0; n < kGroupCount; ++n)
    if (inUse[n]) {
      ComboBox5->addItem(FromEngineText(names[n]));
      numbers_.push_back(n + 1);
    }
  if (!numbers_.empty()) ComboBox5->setCurrentIndex(0);
  GroupChanged();
}

// With groups 1 and 3 in use, numbers_ holds 1 and 3; choosing the second entry gives position 1,
// group number 3 and therefore groups_[2]. With nothing selected the result is null, which callers
// have to test.
TDataSet* TGroupListsPage::CurrentGroup() const {
  const int i = ComboBox5->currentIndex();
  if (i < 0 || i >= static_cast<int>(numbers_.size())) return nullptr;
  return groups_[numbers_[i] - 1];
}

void TGroupListsPage::GroupChanged() {
  TDataSet* g = CurrentGroup();
  if (!g) return;  // the grid keeps its previous source
  // The model is replaced just when another group is chosen, so an added or deleted item does not
  // rebuild the grid. The old model goes first, while the source it is attached to still has its
  // data set.
  if (!model_ || source_.DataSet() != g) {
    delete model_;
    model_ = nullptr;
    source_.SetDataSet(g);
    model_ = new TDataSetTableModel(&source_, this);
    model_->AttachView(GroupGrid);
    GroupGrid->setColumnWidth(1, 300);
  }
  // Updated on each call, even when the group stays the same. That is why adding, editing and
  // deleting all finish by calling GroupChanged.
  Label53->setText(QString("Contains %1 item(s)").arg(g->RecordCount()));
}

void TGroupListsPage::AddItem() { PutGroupItem(true); }

void TGroupListsPage::EditGroupItem() { PutGroupItem(false); }

// Adds or edits one item. InputQuery receives the present text, puts the new one into value and
// returns false if the user cancels; up to then the data set has not been touched. Editing needs
// at least one row.
void TGroupListsPage::PutGroupItem(bool append) {
  TDataSet* g = CurrentGroup();
  if (!g || !InputQuery || (!append && g->RecordCount() == 0)) return;
  const std::string name = ToEngineText(ComboBox5->currentText());
  std::string value = append ? std::string() : g->FieldByName(kColDescription)->AsString();
  if (!InputQuery(name, LangText(append ? "sAddGroupItem" : "sEditGroupItem", {name}), value)) return;
  try {
    // The text is checked before Append or Edit, so a refused one does not open an edit at all.
    // Every group is checked against the column definition of the first group table.
    CheckColumnText(SchemaTable(GroupTableName(1)).Columns.at(1), value);
    if (append)
      g->Append();
    else
      g->Edit();
    g->FieldByName(kColDescription)->SetAsString(value);
    g->Post();
  } catch (const std::exception& e) {
    // The failure may come before or after the row entered edit state, so the state is tested
    // first and Cancel is called just when there is something to cancel.
    if (g->State() == dsInsert || g->State() == dsEdit) g->Cancel();
    ShowError(e.what());
  }
  GroupChanged();
}

void TGroupListsPage::DeleteItem() {
  TDataSet* g = CurrentGroup();
  if (!g || g->RecordCount() == 0) return;
  if (ShowMessageBox({"sConfirmGroupItemDelete", LangText("sConfirmGroupItemDelete"), TMsgDlgType::mtConfirmation,
                      mbYes | mbNo}) == mrYes)
    g->Delete();
  GroupChanged();
}

// ---------------------------------------------------------------------------
// Access-parameter copy

TFCopyAccessParameters::TFCopyAccessParameters(TDataSet* accessP, TControllerMask activeMask, QWidget* parent)
    : QDialog(parent), accessP_(accessP), activeMask_(activeMask) {
  RegisterApplicationTexts();
  setWindowTitle("Copy Access Parameter Definition");
  // The source is the row that is current when the dialog opens. Its key is remembered, because
  // the walk below and the copying itself both move the cursor.
  sourceKey_ = static_cast<int>(accessP->FieldByName(kColKey)->AsInteger());
  const std::string sourceDescription = accessP->FieldByName(kColDescription)->AsString();
  auto* layout = new QVBoxLayout(this);
  auto* band = new QLabel(
      "<b>Copy Access Parameter Definition</b><br>Copy the selected Access Parameter time definitions to one or "
      "more of the Access Parameters listed below.");
  band->setWordWrap(true);
  layout->addWidget(band);
  lPrompt = new QLabel(FromEngineText(LangText("sAccessParameterCopyPrompt", {std::to_string(sourceKey_), sourceDescription})));
  lPrompt->setWordWrap(true);
  layout->addWidget(lPrompt);
  dbgDestinationAPs = new QListWidget;
  dbgDestinationAPs->setSelectionMode(QAbstractItemView::MultiSelection);
  const TBookmarkData mark = accessP->Bookmark();
  accessP->DisableControls();
  for (accessP->First(); !accessP->Eof(); accessP->Next()) {
    const int key = static_cast<int>(accessP->FieldByName(kColKey)->AsInteger());
    if (!IsCopyDestination(key, sourceKey_)) continue;
    // keys_ and the list widget grow together, so the row of a list item is also the position of
    // its key. OKButtonClick depends on this, and the list must therefore not be sorted or
    // filtered.
    keys_.push_back(key);
    dbgDestinationAPs->addItem(QString("%1    %2").arg(key).arg(FromEngineText(accessP->FieldByName(kColDescription)->AsString())));
  }
  if (!mark.empty()) accessP->GotoBookmark(mark);
  accessP->EnableControls();
  layout->addWidget(dbgDestinationAPs, 1);
  AddOkCancelRow(layout, OKButton, CancelButton);
  connect(OKButton, &QPushButton::clicked, this, [this] {
    OKButtonClick();
    done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

// Copies the schedule alone; the description of a destination is left as it is. If the source row
// can no longer be found nothing is copied, yet the dialog still closes.
void TFCopyAccessParameters::OKButtonClick() {
  if (!accessP_->Locate(kColKey, TVariant::Integer(sourceKey_), 0)) return;
  // The 72 schedule values of the source, read before any row moves.
  std::vector<std::pair<std::string, TVariant>> schedule;
  for (int d = 0; d < kScheduleDays; ++d) {
    for (int z = 1; z <= kTimeZones; ++z) {
      const std::string name = TimeZoneActiveColumnName(d, z);
      schedule.push_back({name, TVariant::Boolean(accessP_->FieldByName(name)->AsBoolean())});
    }
    for (int b = 1; b <= kBreakTimes; ++b) {
      const std::string name = BreakTimeColumnName(d, b);
      TField* f = accessP_->FieldByName(name);
      // A null break time is carried over as null instead of as a time of zero, which would mean
      // midnight.
      schedule.push_back({name, f->IsNull() ? TVariant::Null() : TVariant::Date(f->AsDateTime())});
    }
  }
  for (QListWidgetItem* item : dbgDestinationAPs->selectedItems()) {
    const int key = keys_.at(dbgDestinationAPs->row(item));
    // A destination that has disappeared since the list was filled is passed over, and the
    // remaining ones are still copied.
    if (!accessP_->Locate(kColKey, TVariant::Integer(key), 0)) continue;
    accessP_->Edit();
    for (const auto& [name, value] : schedule) {
      TField* f = accessP_->FieldByName(name);
      if (value.IsEmptyOrNull())
        f->Clear();
      else if (f->DataType() == ftBoolean)
        f->SetAsBoolean(value.AsBoolean());
      else
        f->SetAsDateTime(value.AsDouble());
    }
    // The copied definition counts as changed for the controllers in this mask, just as after an
    // edit in TFEditAccessParameters.
    accessP_->FieldByName(kColControllers)->SetAsInteger(activeMask_);
    accessP_->Post();
  }
  // Returns to the source row, so the page shows the same parameter as before the copy.
  accessP_->Locate(kColKey, TVariant::Integer(sourceKey_), 0);
}

// ---------------------------------------------------------------------------
// Access-parameter page

TAccessParametersPage::TAccessParametersPage(TDataSet* accessP, QWidget* parent) : QWidget(parent), accessP_(accessP) {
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
  // Applied now and after each model reset, since a reset makes the header forget which columns
  // were hidden. The hidden fields remain in the model.
  auto showColumns = [this] {
    // The grid names the parameters; their schedules are the editor's.
    for (int c = 0; c < model_->columnCount(); ++c) {
      const std::string& name = model_->FieldOfColumn(c)->FieldName();
      dbgAccessParameters->setColumnHidden(c, name != kColKey && name != kColDescription);
    }
  };
  showColumns();
  connect(model_, &QAbstractItemModel::modelReset, this, showColumns);
  connect(dbgAccessParameters->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (current.isValid() && current.row() != model_->CurrentRow()) model_->SetCurrentRow(current.row());
          });
  layout->addWidget(dbgAccessParameters, 1);
  auto* buttons = new QHBoxLayout;
  sbEditAccessParameter = new QPushButton("Edit");
  sbCopyAccessParameter = new QPushButton("Copy");
  buttons->addWidget(sbEditAccessParameter);
  buttons->addWidget(sbCopyAccessParameter);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  // Both dialogs are run through hooks. The editor's result decides between posting and
  // cancelling, while the result of the copy dialog is not looked at.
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

// Refuses parameters that IsEditableAccessParameter excludes, then puts the row into edit state
// before the editor is created, because the editor writes straight into the fields.
// PostEditorResult ends the edit whichever way the dialog closed.
void TAccessParametersPage::EditAccessParameter() {
  if (!accessP_->Active() || accessP_->IsEmpty()) return;
  if (!IsEditableAccessParameter(static_cast<int>(accessP_->FieldByName(kColKey)->AsInteger()))) {
    ShowMessageBox({"sNonEditableAP", LangText("sNonEditableAP"), TMsgDlgType::mtInformation, mbOK});
    return;
  }
  try {
    accessP_->Edit();
  } catch (const std::exception& e) {
    ShowError(e.what());  // the row is held elsewhere: nothing to edit
    return;
  }
  {
    // The inner block destroys the dialog after the row has been posted or cancelled and before
    // OnChanged runs, so listeners do not meet a half-closed editor.
    TFEditAccessParameters editor(accessP_, ActiveMask(), this);
    PostEditorResult(*accessP_, RunEditor(editor) == mrOk);
  }
  if (OnChanged) OnChanged();
}

// No Edit beforehand and no PostEditorResult afterwards: the copy dialog edits and posts each
// destination row by itself.
void TAccessParametersPage::CopyAccessParameter() {
  if (!accessP_->Active() || accessP_->IsEmpty()) return;
  {
    TFCopyAccessParameters dialog(accessP_, ActiveMask(), this);
    RunCopyDialog(dialog);
  }
  if (OnChanged) OnChanged();
}

void TAccessParametersPage::ShowPage() {
  if (OnChanged) OnChanged();
}

// ---------------------------------------------------------------------------
// Date and time page

TDateTimePage::TDateTimePage(TSettingsAccess settings, QWidget* parent) : QWidget(parent), settings_(std::move(settings)) {
  auto* layout = new QGridLayout(this);
  auto* sources = new QWidget;
  auto* sourceRow = new QHBoxLayout(sources);
  rgTimeDateSource = new QButtonGroup(this);
  int id = 0;
  // The ids 0, 1 and 2 follow this order. ClockTick tests for 0 and SourceChanged for 2, so a
  // reordered list would break both.
  for (const char* caption : {"PC", "Master Time Controller", "Manual"}) {
    auto* b = new QRadioButton(caption);
    rgTimeDateSource->addButton(b, id++);
    sourceRow->addWidget(b);
  }
  rgTimeDateSource->button(0)->setChecked(true);  // "PC" after every start
  layout->addWidget(sources, 0, 0, 1, 3);
  dtpCurrentDate = new QDateEdit;
  dtpCurrentDate->setDisplayFormat("dd/MM/yyyy");
  edCurrentTime = new QLineEdit;
  edCurrentTime->setInputMask("99:99:99;_");
  edCurrentTime->setFixedWidth(80);
  layout->addWidget(new QLabel("Date"), 1, 0);
  layout->addWidget(dtpCurrentDate, 1, 1);
  layout->addWidget(new QLabel("Time"), 2, 0);
  layout->addWidget(edCurrentTime, 2, 1);
  cbApplyDaylightSaving = new QCheckBox("Apply Daylight Saving time");
  layout->addWidget(cbApplyDaylightSaving, 3, 0, 1, 2);
  dtpSummerStartDate = new QDateEdit;
  dtpWinterStartDate = new QDateEdit;
  for (QDateEdit* d : {dtpSummerStartDate, dtpWinterStartDate}) {
    d->setDisplayFormat("dd/MM/yyyy");
    d->setCalendarPopup(true);
  }
  // Dates never stored start at today.
  const double today = TodayDate();
  const double summer = settings_.Read(kSummerStart, TVariant::Double(today)).AsDouble();
  const double winter = settings_.Read(kWinterStart, TVariant::Double(today)).AsDouble();
  // A stored value of zero or less is not taken as a date, and the picker then keeps its own
  // starting date.
  if (summer > 0) dtpSummerStartDate->setDate(QDateOfSerial(summer));
  if (winter > 0) dtpWinterStartDate->setDate(QDateOfSerial(winter));
  layout->addWidget(new QLabel("Summer time starts"), 4, 0);
  layout->addWidget(dtpSummerStartDate, 4, 1);
  layout->addWidget(new QLabel("Winter time starts"), 5, 0);
  layout->addWidget(dtpWinterStartDate, 5, 1);
  sbSendDateTime = new QPushButton("Send date and time");
  sbSendDateTime->setEnabled(false);
  layout->addWidget(sbSendDateTime, 6, 0);
  layout->setRowStretch(7, 1);
  layout->setColumnStretch(2, 1);
  // Connected after the dates have been loaded, so opening the page leaves the send button
  // disabled. The signals also fire for values set by code, so a clock tick or a time read from a
  // controller enables it as well.
  auto enableSend = [this] { sbSendDateTime->setEnabled(true); };
  connect(dtpCurrentDate, &QDateEdit::dateChanged, this, enableSend);
  connect(edCurrentTime, &QLineEdit::textChanged, this, enableSend);
  connect(dtpSummerStartDate, &QDateEdit::dateChanged, this, enableSend);
  connect(dtpWinterStartDate, &QDateEdit::dateChanged, this, enableSend);
  // Saved when the user finishes editing rather than on each change, so half-typed dates do not
  // reach the settings.
  connect(dtpSummerStartDate, &QDateEdit::editingFinished, this, [this] {
    settings_.Write(kSummerStart, TVariant::Double(SerialOfQDate(dtpSummerStartDate->date())));
  });
  connect(dtpWinterStartDate, &QDateEdit::editingFinished, this, [this] {
    settings_.Write(kWinterStart, TVariant::Double(SerialOfQDate(dtpWinterStartDate->date())));
  });
  connect(rgTimeDateSource, &QButtonGroup::idClicked, this, [this] { SourceChanged(); });
  connect(sbSendDateTime, &QPushButton::clicked, this, [this] {
    if (const std::optional<double> at = DateTimeToSend(); at && SendDateTime) SendDateTime(*at);
  });
  // The "PC" button was checked before the handler was connected, and idClicked would not report
  // it in any case, so the boxes are set to their first state here.
  SourceChanged();
}

// The time and date can be typed for "Manual" alone. With the other sources the boxes are filled
// by ClockTick or ControllerTimeRead.
void TDateTimePage::SourceChanged() {
  const bool manual = rgTimeDateSource->checkedId() == 2;
  edCurrentTime->setEnabled(manual);
  dtpCurrentDate->setEnabled(manual);
}

// Shows the computer's clock while "PC" is chosen and is ignored otherwise, so it cannot overwrite
// a typed time or one read from a controller.
void TDateTimePage::ClockTick(double now) {
  if (rgTimeDateSource->checkedId() != 0) return;
  const int64_t ms = std::llround((now - std::floor(now)) * 86400000.0);
  // A fraction of 0.5 gives 43200000 milliseconds, 43200 seconds and "12:00:00". The remainder
  // matters in the last instant of a day: rounding can yield the full 86400 seconds, which then
  // show as 00:00:00 instead of 24:00:00.
  const int s = static_cast<int>(ms / 1000) % 86400;
  edCurrentTime->setText(QString("%1:%2:%3").arg(s / 3600, 2, 10, QChar('0')).arg(s / 60 % 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0')));
  dtpCurrentDate->setDate(QDateOfSerial(now));
}

void TDateTimePage::ControllerTimeRead(int year, int month, int day, const std::string& timeText) {
  edCurrentTime->setText(QString::fromStdString(timeText));
  // The communications hand over only dates that exist; any other leaves
  // the picker as it was.
  const QDate date(year, month, day);
  if (date.isValid()) dtpCurrentDate->setDate(date);
}

// Combines the date and time boxes into one serial value. A time that cannot be used puts the
// focus on its box, shows the reason and gives no value, and the send handler then sends nothing.
std::optional<double> TDateTimePage::DateTimeToSend() {
  try {
    return FilterDateTime(SerialOfQDate(dtpCurrentDate->date()), edCurrentTime->text().toStdString());
  } catch (const std::exception& e) {
    edCurrentTime->setFocus();
    ShowError(e.what());
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Report view colours

TReportTextColourDelegate::TReportTextColourDelegate(TColourFunction colour, QObject* parent)
    : QStyledItemDelegate(parent), colour_(std::move(colour)) {}

QColor TReportTextColourDelegate::CellColour(const QModelIndex& index, bool selected) const {
  // Rows that do not come from the data, such as group headings, have no source row or a negative
  // one. They get an invalid colour, which initStyleOption takes to mean that the normal colours
  // stay.
  const QVariant source = index.data(TReportGroupingModel::SourceRowRole);
  if (!source.isValid() || source.toInt() < 0 || !colour_) return {};
  return colour_(source.toInt(), index.data(Qt::DisplayRole).toString(), selected);
}

void TReportTextColourDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  // The base class goes first, because it fills the option from the model and may set text colours
  // of its own. The colour chosen here has to be applied on top of that.
  QStyledItemDelegate::initStyleOption(option, index);
  const bool selected = option->state & QStyle::State_Selected;
  const QColor c = CellColour(index, selected);
  if (!c.isValid()) return;
  // The style uses one of these two roles depending on whether the cell is selected. Setting both
  // lets the chosen colour win in either case; CellColour has already been told which one applies.
  option->palette.setColor(QPalette::Text, c);
  option->palette.setColor(QPalette::HighlightedText, c);
}

// Dark red marks a denied transaction. On a selected row that would be hard to read against the
// highlight, so white is used there. Any other text returns an invalid colour and keeps its normal
// look.
QColor DeniedCellColour(const QString& text, bool selected) {
  if (!IsDeniedCellText(text.toStdString())) return {};
  return selected ? QColor(Qt::white) : QColor(0x80, 0, 0);
}
