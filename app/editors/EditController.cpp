/*
 * Builds the dialog that edits one controller row and, on OK, carries the consequences over to
 * other rows. The constructor puts the row into edit state and ties the inputs to columns through
 * field links on a shared data source, so values reach the data set and are read back from there.
 * OK checks the typed texts, flushes the controls into the row, compares its Active flag with the
 * value at opening, marks pending work, posts, and then settles the time-sync master. Cancel and
 * the destructor drop an edit that is still open. Free functions decide which action, masks and
 * masters apply; the methods here gather their inputs and carry out their answers.
 */
#include "app/editors/EditController.h"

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
// Controller editor

TFEditController::TFEditController(TDataSet* controllers, TDataSet* holders, TDataSet* accessP, QWidget* parent)
    : QDialog(parent), controllers_(controllers), holders_(holders), accessP_(accessP) {
  RegisterApplicationTexts();
  setWindowTitle("Edit Controller");
  controllers_->Edit();
  // Values at opening. OKButtonClick compares the edited row with them to tell an activation or
  // deactivation from a plain change, and to notice that the master flag was taken away.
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
  links_.push_back(std::make_unique<TCheckBoxLink>(dbcbActive, &source_, kColActive));
  links_.push_back(std::make_unique<TCheckBoxLink>(dbcbTimeSyncMaster, &source_, kColTimeMaster));
  auto* doorsBox = new QWidget;
  auto* doorsRow = new QHBoxLayout(doorsBox);
  doorsRow->addWidget(new QLabel("Number of doors"));
  dbrgNumberOfDoors = new QButtonGroup(this);
  // Button ids count from 0 while the stored texts are "1" and "2", so id 1 stands for two doors;
  // dbrgNumberOfDoorsChange relies on this.
  for (int i = 0; i < 2; ++i) {
    auto* b = new QRadioButton(QString::number(i + 1));
    dbrgNumberOfDoors->addButton(b, i);
    doorsRow->addWidget(b);
  }
  top->addWidget(doorsBox, 0, 3);
  links_.push_back(std::make_unique<TRadioGroupLink>(dbrgNumberOfDoors, &source_, kColDoors, QStringList{"1", "2"}));
  // Makes an edit that is both linked to its column and entered in edits_. OKButtonClick checks
  // just what is in edits_, so a text field created without this lambda would be posted unchecked.
  // Character columns limit the typed length to the column size; the others only get a narrow box,
  // and their content is judged on OK.
  auto edit = [&](const char* column, const QString& caption) {
    auto* e = new QLineEdit;
    const TTableDef& t = SchemaTable(kTableControllers);
    const TColumnDef& def = t.Columns.at(t.ColumnIndex(column));
    if (def.Type == TColumnType::Character) e->setMaxLength(def.Size);
    else e->setMaximumWidth(e->fontMetrics().horizontalAdvance("0000000") + 16);  // a number, not a line
    // The operator sees what the controller takes before typing.
    if (const std::optional<TValueRange> range = ColumnValueRange(column))
      e->setToolTip(QString::fromStdString(ValueRangeText(*range)));
    links_.push_back(std::make_unique<TEditLink>(e, &source_, column));
    edits_.push_back({e, column, caption.toStdString()});
    return e;
  };
  // Check boxes are linked but not entered in edits_, as they hold no typed text that could be
  // refused.
  auto check = [&](const char* caption, const char* column) {
    auto* c = new QCheckBox(caption);
    links_.push_back(std::make_unique<TCheckBoxLink>(c, &source_, column));
    return c;
  };
  top->addWidget(new QLabel("Reader A"), 1, 0);
  top->addWidget(dbeReaderADescription = edit(kColReaderA, "Reader A"), 1, 1);
  top->addWidget(new QLabel("Reader B"), 1, 2);
  top->addWidget(edit(kColReaderB, "Reader B"), 1, 3);
  // Version and memory get a label only when the row has a value: an empty version or a memory of
  // 0 leaves the place blank.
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
      {"Relay strike time", kColDoorAStrikeTime, kColDoorBStrikeTime, true},
      {"Relay open delay", kColDoorAOpenDelay, kColDoorBOpenDelay, true},
      {"Allowed to open", kColDoorAAllowedOpen, kColDoorBAllowedOpen, true},
      {"Left open", kColDoorALeftOpen, kColDoorBLeftOpen, true},
      {"Anti-passback time", kColReaderAAPBTime, kColReaderBAPBTime, false},
  };
  // Running grid row shared by all the blocks below; row 0 holds the door headings. Where a block
  // fills two columns of one row, r moves on only once both cells and the caption are placed.
  int r = 1;
  for (const TDoorRow& row : rows) {
    const bool minutes = std::string_view(row.a) == kColReaderAAPBTime;
    doors->addWidget(new QLabel(QString(row.caption) + (minutes ? " (min)" : " (s)")), r, 0);
    // Door rows name the door, reader rows the reader, as the headings do.
    const char* side = row.bFollowsDoors ? "door" : "reader";
    // The caption kept for refusals names the side too, for example "Relay strike time, door A" or
    // "Anti-passback time, reader B", since the same caption stands for two edits.
    QLineEdit* a = edit(row.a, QString("%1, %2 A").arg(row.caption, side));
    QLineEdit* b = edit(row.b, QString("%1, %2 B").arg(row.caption, side));
    if (std::string_view(row.a) == kColDoorAStrikeTime) dbeDoorAStrikeTime = a;
    if (std::string_view(row.a) == kColDoorALeftOpen) dbeDoorALeftOpen = a;
    // Only rows that belong to a door are switched with the number of doors; the anti-passback row
    // belongs to the readers and stays enabled on a one-door controller.
    if (row.bFollowsDoors) DoorBControls.push_back(b);
    doors->addWidget(a, r, 1);
    doors->addWidget(b, r, 2);
    ++r;
  }
  const std::tuple<const char*, const char*, const char*, bool> checks[] = {
      {"Door switch", kColDoorASwitch, kColDoorBSwitch, true},
      {"Forced alarm output", kColDoorAForced, kColDoorBForced, true},
      {"Left-open alarm output", kColDoorALeft, kColDoorBLeft, true},
      {"Access trigger output", kColReaderAAccess, kColReaderBAccess, false},
      {"Denied trigger output", kColReaderADenied, kColReaderBDenied, false},
      {"Beep on alarm", kColReaderAAlarmBeep, kColReaderBAlarmBeep, false},
      {"Apply APB", kColReaderAAPB, kColReaderBAPB, false},
  };
  // The check boxes have no caption of their own because the label in column 0 serves both sides.
  // The last tuple member decides, as above, whether the B side follows the number of doors.
  for (auto [caption, a, b, follows] : checks) {
    doors->addWidget(new QLabel(caption), r, 0);
    doors->addWidget(check("", a), r, 1);
    QCheckBox* cb = check("", b);
    if (follows) DoorBControls.push_back(cb);
    doors->addWidget(cb, r, 2);
    ++r;
  }
  // Both relay groups share row r, door A in column 1 and door B in column 2; the caption after
  // the loop closes the row. Each group is owned by its box, so the two sets of radio buttons
  // exclude each other only within one door.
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
    // Comparing pointers is enough here, as column was copied from this same constant in the loop
    // list. Disabling the box disables both radio buttons inside it.
    if (column == kColDoorBRelay) DoorBControls.push_back(box);
    doors->addWidget(box, r, column == kColDoorARelay ? 1 : 2);
  }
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
    // The list follows the order of the buttons, not of the numbers: Unlocked is the second button
    // but is stored as 2, and Locked is the third but is stored as 1. Reordering the captions
    // means reordering this list with them.
    links_.push_back(std::make_unique<TRadioGroupLink>(group, &source_, column, QStringList{"0", "2", "1"}));
    doors->addWidget(box, r, column == kColDoorAState ? 1 : 2);
  }
  doors->addWidget(new QLabel("Door state"), r++, 0);
  doors->addWidget(new QLabel("Pulse time (s)"), r, 0);
  doors->addWidget(edit(kColOCTPulseTime, "Open collector pulse time"), r++, 1);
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
  // The anti-passback type is one setting for the whole controller, so its box spans both door
  // columns.
  doors->addWidget(apb, r++, 1, 1, 2);
  layout->addLayout(doors);

  AddOkCancelRow(layout, OKButton, CancelButton);
  connect(dbrgNumberOfDoors, &QButtonGroup::idClicked, this, [this] { dbrgNumberOfDoorsChange(); });
  // A false result leaves the dialog open, so the operator can correct the value or change the
  // answer.
  connect(OKButton, &QPushButton::clicked, this, [this] {
    if (OKButtonClick()) done(mrOk);
  });
  connect(CancelButton, &QPushButton::clicked, this, [this] {
    CancelButtonClick();
    done(mrCancel);
  });
  // idClicked reports clicks, not buttons checked by code, so the enabled state for the number of
  // doors at opening has to be set once by hand.
  dbrgNumberOfDoorsChange();
}

TFEditController::~TFEditController() {
  // A dialog closed through its frame leaves no row in edit state behind.
  if (controllers_->State() == dsEdit) controllers_->Cancel();
  // The links go while both ends still exist: source_ is a member, and the widgets are deleted
  // later by the base class destructor. Detaching the source first would leave links tied to a
  // source without a data set.
  links_.clear();
  source_.SetDataSet(nullptr);
}

void TFEditController::dbrgNumberOfDoorsChange() {
  // Any id other than 1 counts as one door, including the -1 that QButtonGroup returns when no
  // button is checked.
  const bool two = dbrgNumberOfDoors->checkedId() == 1;
  for (QWidget* w : DoorBControls) w->setEnabled(DoorBControlsEnabled(two ? 2 : 1));
}

void TFEditController::CancelButtonClick() {
  // After a successful post the row is no longer in edit state and this does nothing.
  if (controllers_->State() == dsEdit) controllers_->Cancel();
}

// Expects the controller row to be current and in edit state. The four flags are only set in that
// row and are stored by the caller's Post, whereas the mask changes are posted here row by row.
void TFEditController::SetControllerPending(bool set) {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (const char* flag : {kColDeleteHolders, kColCfgRequired, kColHolidaysRequired, kColDateTimeRequired})
    controllers_->FieldByName(flag)->SetAsBoolean(set);
  const int device = static_cast<int>(controllers_->FieldByName(kColDeviceID)->AsInteger());
  // Walks one data set from its first row to its end and recomputes the bit of this controller in
  // each mask. A null data set is skipped. Controls are off meanwhile, so they don't follow the
  // cursor through the rows.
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
      // Rows whose mask stays the same are not edited or posted. A null mask is written even when
      // the number comes out equal, so the column ends up holding a value.
      if (after == before && !mask->IsNull()) continue;
      ds->Edit();
      mask->SetAsInteger(after);
      ds->Post();
    }
    ds->EnableControls();
  };
  // Holders are judged by mask and device alone; access parameters also pass their key, as their
  // rule depends on it.
  sweep(holders_, false);
  sweep(accessP_, true);
  QApplication::restoreOverrideCursor();
}

bool TFEditController::OKButtonClick() {
  // Every typed value is checked before anything is posted.
  for (auto& [e, column, caption] : edits_) {
    const TTableDef& t = SchemaTable(kTableControllers);
    // A refusal arrives as an exception. The first one ends the check, with its message shown and
    // the focus on the edit concerned, and the row is still unposted.
    try {
      CheckColumnText(t.Columns.at(t.ColumnIndex(column)), ToEngineText(e->text()), caption);
    } catch (const std::exception& ex) {
      e->setFocus();
      ShowEditorError(ex.what());
      return false;
    }
  }
  // Pending edits of the controls reach the row.
  controllers_->UpdateRecord();
  // With nothing changed the edit is dropped and the dialog may close. The pending flags, the
  // masks and the time-sync question below are all skipped.
  if (!controllers_->Modified()) {
    controllers_->Cancel();
    return true;
  }
  // Read only after UpdateRecord, so that it reflects the check box as the operator left it.
  const bool active = controllers_->FieldByName(kColActive)->AsBoolean();
  switch (ControllerOkAction(true, active, wasActive_)) {
    // Only the controller's own configuration flag is raised; no holder or access parameter is
    // touched.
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
        // Answering No makes the row active again and keeps it in edit state, so the other changes
        // survive and the dialog stays open.
        controllers_->FieldByName(kColActive)->SetAsBoolean(true);
        return false;
      }
      // Yes withdraws the pending flags and updates the masks for a controller that is no longer
      // active.
      SetControllerPending(false);
      break;
    }
    default:
      break;
  }
  try {
    // Posting comes after the switch so that the flags are stored together with the edited values.
    // If it fails, the dialog stays open and no other controller's master flag has been touched.
    controllers_->Post();
  } catch (const std::exception& e) {
    ShowEditorError(e.what());
    return false;
  }
  // Kept in a variable because the scan below moves the cursor away from the edited row.
  const int device = static_cast<int>(controllers_->FieldByName(kColDeviceID)->AsInteger());
  if (controllers_->FieldByName(kColTimeMaster)->AsBoolean()) {
    // The scan and the clearing run on the same data set the dialog shows, hence the bookmark to
    // return by and the disabled controls.
    const TBookmarkData mark = controllers_->Bookmark();
    controllers_->DisableControls();
    std::vector<TTimeMasterRow> rows;
    for (controllers_->First(); !controllers_->Eof(); controllers_->Next())
      rows.push_back({static_cast<int>(controllers_->FieldByName(kColDeviceID)->AsInteger()),
                      controllers_->FieldByName(kColTimeMaster)->AsBoolean()});
    // Stays true when no question is needed, so the clearing below goes ahead without one.
    bool confirmed = true;
    if (TimeMasterNeedsConfirmation(rows, device))
      confirmed = ShowMessageBox({"", "The Time-sync master has been changed.\rConfirm that the current controller "
                                      "should be the new Time-sync master,",
                                  TMsgDlgType::mtConfirmation, mbYes | mbNo}) == mrYes;
    // The rule receives the operator's answer and returns the devices that lose the flag. Each one
    // is located, edited and posted separately; a device that is not found is skipped.
    for (int clear : TimeMastersToClear(rows, device, confirmed))
      if (controllers_->Locate(kColDeviceID, TVariant::Integer(clear), 0)) {
        controllers_->Edit();
        controllers_->FieldByName(kColTimeMaster)->SetAsBoolean(false);
        controllers_->Post();
      }
    // The cursor returns before the controls are enabled, so they resume on the edited row.
    if (!mark.empty()) controllers_->GotoBookmark(mark);
    controllers_->EnableControls();
  } else if (wasTimeMaster_) {
    // The row was the master at opening and no longer is. This only warns: the change is already
    // posted and the dialog closes.
    ShowMessageBox({"sTimeMasterNeeded1", LangText("sTimeMasterNeeded1") + "\r" + LangText("sTimeMasterNeeded2"),
                    TMsgDlgType::mtWarning, mbOK});
  }
  return true;
}

