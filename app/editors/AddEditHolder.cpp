/*
 * Builds a three-page dialog that edits the current record of a holders data set, and a small
 * dialog of four tick boxes that chooses what to clone. Two functions walk tables to collect the
 * parameter descriptions and the card list, in the forms the editor's constructor takes. The
 * constructor fills the widgets from the record, the page buttons check the names and move between
 * pages, and OKButtonClick checks the entries before writing changed fields back. Combo box
 * positions carry the data: a group box's index leads to a key in groupKeys_, and an access
 * parameter box's index is the parameter itself. Nothing here posts or cancels the record.
 */
#include "app/editors/AddEditHolder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QSignalBlocker>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include "app/shell/AppTexts.h"
#include "app/editors/AddEditUser.h"
#include "app/editors/CopyAccessParameters.h"
#include "app/editors/EditAccessParameters.h"
#include "app/editors/EditController.h"
#include "app/pages/AccessParametersPage.h"
#include "app/pages/ConfigReport.h"
#include "app/pages/ControllersPage.h"
#include "app/pages/DateTimePage.h"
#include "app/pages/GroupListsPage.h"
#include "app/pages/GroupSettingsPage.h"
#include "app/pages/HolidaysPage.h"
#include "app/pages/MaintenancePage.h"
#include "app/pages/PageCommon.h"
#include "app/pages/ProgramSettingsPage.h"
#include "app/pages/SitePageTables.h"
#include "app/pages/TransactionsPage.h"
#include "app/pages/UsersPage.h"
#include "app/data/Schema.h"
#include "platform/Language.h"
#include "platform/Messages.h"
#include "platform/gui/EngineText.h"
#include "platform/gui/ReportView.h"
#include "app/pages/PageCommon.h"

// ---------------------------------------------------------------------------
// Holder editor

TAccessParameterBox::TAccessParameterBox(std::vector<QString> descriptions, QWidget* parent)
    : QComboBox(parent), descriptions_(std::move(descriptions)) {
  // Item k stands for access parameter k, so the editor can set and read currentIndex as the
  // stored number. The items must stay in this order.
  for (int k = 0; k < kAccessParameterCount; ++k) addItem(QString::number(k));
}

// The items show descriptions only while the list is open and plain numbers otherwise, which lets
// the closed box stay narrow. Only the texts change, so the selected index is not touched.
void TAccessParameterBox::showPopup() {
  int widest = 0;
  const QFontMetrics metrics(view()->font());
  for (int k = 0; k < count(); ++k) {
    // A parameter with no description, or beyond the end of the vector, keeps its number, so the
    // list has no blank lines.
    const QString text = k < int(descriptions_.size()) && !descriptions_[size_t(k)].isEmpty()
                             ? descriptions_[size_t(k)]
                             : QString::number(k);
    setItemText(k, text);
    widest = std::max(widest, metrics.horizontalAdvance(text));
  }
  // The list is as wide as its longest description, not as the box.
  view()->setMinimumWidth(std::max(150, widest + 40));
  // The base class opens the list last, when the texts and the width it has to show are already in
  // place.
  QComboBox::showPopup();
}

// The list is closed before the numbers come back, so the user does not see the descriptions
// change under the pointer.
void TAccessParameterBox::hidePopup() {
  QComboBox::hidePopup();
  ShowNumbers();
}

void TAccessParameterBox::ShowNumbers() {
  for (int k = 0; k < count(); ++k) setItemText(k, QString::number(k));
}

// The result has kAccessParameterCount entries whatever the table holds, indexed by parameter
// number, with an empty string where no record gives a description. A null or closed table gives
// all of them empty.
std::vector<QString> AccessParameterDescriptions(TDataSet* accessP) {
  std::vector<QString> descriptions(kAccessParameterCount);
  if (!accessP || !accessP->Active()) return descriptions;
  // The walk moves the table's current record, so the place is marked first and restored
  // afterwards. Controls are disabled meanwhile so that attached views do not follow every step.
  const TBookmarkData mark = accessP->Bookmark();
  accessP->DisableControls();
  for (accessP->First(); !accessP->Eof(); accessP->Next()) {
    const int64_t key = accessP->FieldByName(kColKey)->AsInteger();
    // The key is used as an index into the vector, so a record whose key lies outside 0 to
    // kAccessParameterCount - 1 is passed over.
    if (key >= 0 && key < kAccessParameterCount)
      descriptions[size_t(key)] = FromEngineText(accessP->FieldByName(kColDescription)->AsString());
  }
  if (!mark.empty()) accessP->GotoBookmark(mark);
  accessP->EnableControls();
  return descriptions;
}

// Takes one entry per record in the data set's order, with a null card number recorded as 0. The
// data set must be there and open: unlike AccessParameterDescriptions, this does not test for it.
// The current record is put back at the end.
std::vector<THolderCard> ReadHolderCards(TDataSet* holders) {
  std::vector<THolderCard> cards;
  const TBookmarkData mark = holders->Bookmark();
  holders->DisableControls();
  for (holders->First(); !holders->Eof(); holders->Next()) {
    TField* card = holders->FieldByName(kColCardNumber);
    cards.push_back({static_cast<int>(holders->FieldByName(kColKey)->AsInteger()),
                     card->IsNull() ? 0 : card->AsLargeInt(), holders->FieldByName(kColActive)->AsBoolean(),
                     holders->FieldByName(kColDelete)->AsBoolean()});
  }
  if (!mark.empty()) holders->GotoBookmark(mark);
  holders->EnableControls();
  return cards;
}

// The record to edit must already be current in the holders data set, because its fields are read
// here at once. The pointer is kept and used again in OKButtonClick, so the data set has to
// outlive the dialog and stay on that record. Entries of the groups array may be null or closed.
TFAddEditHolder::TFAddEditHolder(TDataSet* holders, std::array<TDataSet*, kGroupCount> groups,
                                 const THolderSettings& settings, TControllerMask activeMask,
                                 std::vector<THolderCard> otherCards, std::vector<QString> accessPDescriptions,
                                 QWidget* parent)
    : QDialog(parent), holders_(holders), activeMask_(activeMask), otherCards_(std::move(otherCards)) {
  auto* layout = StartEditorDialog(this, "Add\\Edit Holder",
      "<b>Add\\Edit Holder</b><br>Create a Card Holder record.   Enter information about the person, their "
      "groups, card details and access parameters.");
  PageControl = new QStackedWidget;
  layout->addWidget(PageControl, 1);
  auto text = [&](const std::string& column) { return FromEngineText(holders_->FieldByName(column)->AsString()); };
  auto limited = [&](const std::string& column) {
    auto* e = new QLineEdit(text(column));
    // The length limit comes from the schema, so typing stops at the column's size; OKButtonClick
    // still checks the text before writing it.
    e->setMaxLength(Column(kTableHolders, column).Size);
    return e;
  };

  // Personal
  auto* personal = new QWidget;
  auto* pg = new QGridLayout(personal);
  edFirstName = limited(kColFirstName);
  edLastName = limited(kColLastName);
  edContactNumber = limited(kColContactNumber);
  DBCheckBox1 = new QCheckBox("Active");
  DBCheckBox1->setChecked(holders_->FieldByName(kColActive)->AsBoolean());
  pg->addWidget(new QLabel("First Name"), 0, 0);
  pg->addWidget(edFirstName, 0, 1);
  pg->addWidget(new QLabel("Last Name"), 1, 0);
  pg->addWidget(edLastName, 1, 1);
  pg->addWidget(new QLabel("Contact Number"), 2, 0);
  pg->addWidget(edContactNumber, 2, 1);
  pg->addWidget(DBCheckBox1, 3, 1);
  const auto udfNames = GroupNameList(settings.UseUDF, settings.UDFDescription, LangText("sUnused"));
  for (int n = 0; n < kUDFCount; ++n) {
    UDFLabel[n] = new QLabel(FromEngineText(udfNames[n]));
    // Column names count from 1 and the arrays from 0, so UDFData[0] belongs to UDFColumnName(1).
    // The value is loaded for unused fields too: their box is only disabled, and OK then writes
    // back the same text.
    UDFData[n] = limited(UDFColumnName(n + 1));
    UDFLabel[n]->setVisible(settings.UseUDF[n]);
    UDFData[n]->setEnabled(settings.UseUDF[n]);
    UDFData[n]->setStyleSheet(settings.UseUDF[n] ? "background:#ffffe1" : "background:white");
    pg->addWidget(UDFLabel[n], 4 + n, 0);
    pg->addWidget(UDFData[n], 4 + n, 1);
  }
  PageControl->addWidget(personal);

  // Groups
  auto* groupPage = new QWidget;
  auto* gg = new QGridLayout(groupPage);
  const auto groupNames = GroupNameList(settings.UseGroup, settings.GroupDescription, LangText("sUnused"));
  for (int n = 0; n < kGroupCount; ++n) {
    GroupLabel[n] = new QLabel(FromEngineText(groupNames[n]));
    GroupData[n] = new QComboBox;
    GroupData[n]->addItem(QString());
    // The blank first entry has key -1, meaning no group. From here on every addItem is paired
    // with a push_back, so that position i in the box is always key i in groupKeys_; an item added
    // without its key would shift all later choices.
    groupKeys_[n].push_back(-1);
    // A group table that is null or closed leaves just the blank entry, and the holder's own key
    // is then added below if it has one.
    if (TDataSet* g = groups[n]; g && g->Active())
      for (g->First(); !g->Eof(); g->Next()) {
        GroupData[n]->addItem(FromEngineText(g->FieldByName(kColDescription)->AsString()));
        groupKeys_[n].push_back(g->FieldByName(kColKey)->AsInteger());
      }
    TField* f = holders_->FieldByName(GroupColumnName(n + 1));
    // A null column leaves the box on its blank entry, since a combo box selects the first item it
    // is given.
    if (!f->IsNull()) {
      auto it = std::find(groupKeys_[n].begin(), groupKeys_[n].end(), f->AsInteger());
      // With no matching entry the box would stay blank and OK would clear the column. A holder
      // with key 7 whose item is gone gets an extra entry "#7" instead.
      if (it == groupKeys_[n].end()) {
        // An item deleted from its group: the holder keeps the key.
        GroupData[n]->addItem(QString("#%1").arg(f->AsInteger()));
        groupKeys_[n].push_back(f->AsInteger());
        // The push_back may have moved the vector's storage, so the iterator is taken anew before
        // the index is worked out from it.
        it = groupKeys_[n].end() - 1;
      }
      GroupData[n]->setCurrentIndex(static_cast<int>(it - groupKeys_[n].begin()));
    }
    GroupLabel[n]->setVisible(settings.UseGroup[n]);
    // An unused group is disabled but still holds the holder's key, so pressing OK leaves the
    // stored value as it was.
    GroupData[n]->setEnabled(settings.UseGroup[n]);
    auto* clear = new QPushButton("(clear)");
    clear->setFlat(true);
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then press
    // this one when it has the focus.
    clear->setAutoDefault(false);
    GroupClearButton[n] = clear;
    clear->setVisible(settings.UseGroup[n]);
    // The index is captured by value because the loop variable is gone when the click arrives.
    // GroupClear counts from 1.
    connect(clear, &QPushButton::clicked, this, [this, n] { GroupClear(n + 1); });
    gg->addWidget(GroupLabel[n], n, 0);
    gg->addWidget(GroupData[n], n, 1);
    gg->addWidget(clear, n, 2);
  }
  PageControl->addWidget(groupPage);

  // Card
  auto* card = new QWidget;
  auto* cg = new QGridLayout(card);
  cg->addWidget(new QLabel("Holder slot : " + QString::number(holders_->FieldByName(kColKey)->AsInteger())), 0, 0, 1, 4);
  // A null card number shows as an empty box, not as 0.
  dbeCardNumber = new QLineEdit(holders_->FieldByName(kColCardNumber)->IsNull()
                                    ? QString()
                                    : QString::number(holders_->FieldByName(kColCardNumber)->AsLargeInt()));
  {
    // A row of its own, so the label does not widen the first column of
    // access-parameter boxes.
    auto* cardRow = new QHBoxLayout;
    auto* cardLabel = new QLabel("Car&d Number");
    cardLabel->setBuddy(dbeCardNumber);
    cardRow->addWidget(cardLabel);
    cardRow->addWidget(dbeCardNumber);
    cardRow->addStretch();
    cg->addLayout(cardRow, 1, 0, 1, 8);
  }
  dbcbApplyAPB = new QCheckBox("Apply anti-passback to this card");
  dbcbApplyAPB->setChecked(holders_->FieldByName(kColAPB)->AsBoolean());
  cg->addWidget(dbcbApplyAPB, 2, 0, 1, 8);
  for (int c = 0; c < kControllerCount; ++c)
    for (int r = 0; r < 2; ++r) {
      // Each controller has two neighbouring boxes, A then B: controller 3 reader B is box 2 * 3 +
      // 1 = 7. OKButtonClick uses the same formula to find them again.
      const int i = 2 * c + r;
      auto* box = new TAccessParameterBox(accessPDescriptions);
      box->setCurrentIndex(holders_->FieldByName(AccessParameterColumnName(c, r ? 'B' : 'A'))->AsInteger());
      AccessParameter[i] = box;
      // Eight boxes go side by side, and each band of eight takes two grid rows, labels above
      // boxes. Box 13 has its label in row 3 + 2 * 1 = 5 and itself in row 6, both in column 5.
      const int gridRow = 3 + 2 * (i / 8), gridCol = i % 8;
      cg->addWidget(new QLabel(QString("%1%2").arg(c).arg(r ? 'B' : 'A')), gridRow, gridCol, Qt::AlignBottom);
      cg->addWidget(box, gridRow + 1, gridCol);
    }
  auto* note = new QLabel(
      "Access Parameters 0 means access is always denied.   Access Parameter 9 means access is always allowed.");
  note->setWordWrap(true);
  cg->addWidget(note, 12, 0, 1, 8);
  PageControl->addWidget(card);

  auto* buttons = new QHBoxLayout;
  PrevButton = new QPushButton(" &Prev");
  NextButton = new QPushButton("  &Next ");
  OKButton = new QPushButton("  &OK   ");
  CancelButton = new QPushButton("&Cancel");
  // Enter presses Next until the last page, then OK; Escape cancels.
  for (QPushButton* b : {PrevButton, CancelButton}) b->setAutoDefault(false);
  buttons->addStretch();
  for (QPushButton* b : {PrevButton, NextButton, OKButton, CancelButton}) buttons->addWidget(b);
  layout->addLayout(buttons);
  connect(PrevButton, &QPushButton::clicked, this, [this] { PrevButtonClick(); });
  connect(NextButton, &QPushButton::clicked, this, [this] { NextButtonClick(); });
  // The dialog closes only when OKButtonClick accepts the input; otherwise it stays open with
  // everything as typed.
  connect(OKButton, &QPushButton::clicked, this, [this] {
    if (OKButtonClick()) done(mrOk);
  });
  // Cancel needs no undoing of fields, as they are written only in OKButtonClick.
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
  PageControl->setCurrentIndex(0);
  PageControlChange();
  FocusPage();
}

// Brings the buttons in line with the page: Next alone on the first, Prev and Next on the second,
// Prev and OK on the last, with Cancel always there. It is not connected to the stack's own
// signal, so it must be called after every setCurrentIndex.
void TFAddEditHolder::PageControlChange() {
  const int i = PageControl->currentIndex();
  OKButton->setVisible(i == 2);
  PrevButton->setVisible(i > 0);
  NextButton->setVisible(i < 2);
  (i == 2 ? OKButton : NextButton)->setDefault(true);
}

// Puts the cursor where typing on the page begins. Call it after PageControlChange: on the group
// page it may choose Next, which is hidden until that call when coming back from the last page.
void TFAddEditHolder::FocusPage() {
  QWidget* first = nullptr;
  switch (PageControl->currentIndex()) {
    case 0: first = edFirstName; break;
    case 1:
      // Boxes of unused groups are disabled and cannot take the focus, so the first enabled one is
      // looked for. With no group in use, Next takes it and Enter moves on.
      for (QComboBox* g : GroupData)
        if (g->isEnabled()) {
          first = g;
          break;
        }
      if (!first) first = NextButton;
      break;
    default: first = dbeCardNumber; break;
  }
  // With the tab reason a line edit selects its whole text, so typing replaces the old value just
  // as if the user had tabbed into it.
  first->setFocus(Qt::TabFocusReason);
}

// The names are checked on every page, not only on the one that shows them. False means the user
// was told and the page did not change; on the last page the index stays at 2.
bool TFAddEditHolder::NextButtonClick() {
  if (!HolderNamesComplete(ToEngineText(edFirstName->text()), ToEngineText(edLastName->text()))) {
    ShowConstant("sPleaseCompleteNames");
    return false;
  }
  if (PageControl->currentIndex() < 2) PageControl->setCurrentIndex(PageControl->currentIndex() + 1);
  PageControlChange();
  FocusPage();
  return true;
}

// Going back asks for no complete names, so a half-filled page can be left this way. On the first
// page the index stays at 0.
void TFAddEditHolder::PrevButtonClick() {
  if (PageControl->currentIndex() >= 1) PageControl->setCurrentIndex(PageControl->currentIndex() - 1);
  PageControlChange();
  FocusPage();
}

// The number counts from 1, and at() throws for one out of range. Position 0 is the blank entry
// with key -1, which OKButtonClick stores as null; until then the record is unchanged.
void TFAddEditHolder::GroupClear(int n) { GroupData.at(n - 1)->setCurrentIndex(0); }

// Works in two halves: all checks first, then the writes. A failed check tells the user and
// returns false with no field touched, so the record cannot end up half changed by bad input. The
// record must be open for editing or inserting when this runs.
bool TFAddEditHolder::OKButtonClick() {
  // Everything is checked before the first field is written.
  int64_t card = 0;
  try {
    if (!HolderNamesComplete(ToEngineText(edFirstName->text()), ToEngineText(edLastName->text()))) {
      ShowConstant("sPleaseCompleteNames");
      return false;
    }
    for (auto [edit, column] : {std::pair{edFirstName, kColFirstName}, {edLastName, kColLastName},
                                {edContactNumber, kColContactNumber}})
      CheckColumnText(Column(kTableHolders, column), ToEngineText(edit->text()), column);
    // The field's caption is passed as its name, so that an error can speak of the field as the
    // user sees it.
    for (int n = 0; n < kUDFCount; ++n)
      CheckColumnText(Column(kTableHolders, UDFColumnName(n + 1)), ToEngineText(UDFData[n]->text()),
                      UDFLabel[n]->text().toStdString());
  } catch (const std::exception& e) {
    ShowEditorError(e.what());
    return false;
  }
  // The card number has a try block of its own because its failure also leads the user back to the
  // number: the card page is shown and the text selected, ready to be typed over.
  try {
    card = CheckHolderCardNumber(dbeCardNumber->text().toStdString(),
                                 static_cast<int>(holders_->FieldByName(kColKey)->AsInteger()), otherCards_);
  } catch (const std::exception& e) {
    ShowEditorError(e.what());
    PageControl->setCurrentIndex(2);
    PageControlChange();
    dbeCardNumber->setFocus();
    dbeCardNumber->selectAll();
    return false;
  }
  // A new record counts as modified from the start, so it gets its controller mask even if no
  // field differs from what it already holds.
  bool modified = holders_->State() == dsInsert;
  auto setText = [&](const std::string& column, const QString& value) {
    TField* f = holders_->FieldByName(column);
    const std::string v = ToEngineText(value);
    // Both sides are compared as engine text, the form the field stores. Equal text is not
    // written, which keeps modified false when OK is pressed without a change.
    if (f->AsString() != v) {
      f->SetAsString(v);
      modified = true;
    }
  };
  auto setInt = [&](const std::string& column, std::optional<int64_t> value) {
    TField* f = holders_->FieldByName(column);
    // Null and 0 are kept apart by comparing optionals. A null access parameter column with its
    // box at 0 is therefore a change: 0 is written and the record counts as modified. No value
    // clears the field.
    const std::optional<int64_t> now = f->IsNull() ? std::nullopt : std::optional<int64_t>(f->AsLargeInt());
    if (now == value) return;
    if (value)
      f->SetAsInteger(*value);
    else
      f->Clear();
    modified = true;
  };
  auto setBool = [&](const std::string& column, bool value) {
    TField* f = holders_->FieldByName(column);
    // A null column is always written, even with false, so after OK the flag has a definite value.
    if (!f->IsNull() && f->AsBoolean() == value) return;
    f->SetAsBoolean(value);
    modified = true;
  };
  setText(kColFirstName, edFirstName->text());
  setText(kColLastName, edLastName->text());
  setText(kColContactNumber, edContactNumber->text());
  setBool(kColActive, DBCheckBox1->isChecked());
  for (int n = 0; n < kUDFCount; ++n) setText(UDFColumnName(n + 1), UDFData[n]->text());
  for (int n = 0; n < kGroupCount; ++n) {
    // With nothing selected the index is -1, which is taken as the blank entry. For keys {-1, 4,
    // 9}, index 2 stores 9, while index 0 gives -1 and so stores null.
    const int key = groupKeys_[n].at(std::max(GroupData[n]->currentIndex(), 0));
    setInt(GroupColumnName(n + 1), key < 0 ? std::nullopt : std::optional<int64_t>(key));
  }
  setInt(kColCardNumber, card);
  setBool(kColAPB, dbcbApplyAPB->isChecked());
  for (int c = 0; c < kControllerCount; ++c)
    for (int r = 0; r < 2; ++r)
      setInt(AccessParameterColumnName(c, r ? 'B' : 'A'), AccessParameter[2 * c + r]->currentIndex());
  // This has to follow all the setters, since any of them may set modified. An existing record
  // confirmed without changes keeps the mask it had.
  if (modified) holders_->FieldByName(kColControllers)->SetAsInteger(activeMask_);
  return true;
}

// ---------------------------------------------------------------------------
// Clone dialog

TFHolderCloneControl::TFHolderCloneControl(const std::string& masterName, QWidget* parent) : QDialog(parent) {
  // The boxes start unticked, so nothing is cloned unless it is asked for. The dialog itself
  // changes no holder; it only collects the choice.
  setWindowTitle("Holder Clone Control");
  auto* layout = new QVBoxLayout(this);
  auto* band = new QLabel(
      "<b>Holder Clone Control</b><br>Select the holder items that are to be cloned from the Clone Master into the "
      "required properties of the selected holder/holders");
  band->setWordWrap(true);
  layout->addWidget(band);
  auto* master = new QHBoxLayout;
  master->addWidget(new QLabel("Clone Master :"));
  lCloneMaster = new QLabel(FromEngineText(masterName));
  master->addWidget(lCloneMaster, 1);
  layout->addLayout(master);
  cbUDF = new QCheckBox("&User Defined Fields");
  cbGroups = new QCheckBox("&Groups");
  cbAccessParameters = new QCheckBox("&Access Parameters");
  cbAPB = new QCheckBox("Anti-&Passback");
  for (QCheckBox* c : {cbUDF, cbGroups, cbAccessParameters, cbAPB}) layout->addWidget(c);
  AddOkCancelRow(layout, OKButton, CancelButton);
  connect(OKButton, &QPushButton::clicked, this, [this] { done(mrOk); });
  connect(CancelButton, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

// The values are matched to TCloneChoice by position, so their order must follow the order of its
// fields. The boxes are read as they stand, whichever button closed the dialog, so only the
// dialog's result tells whether the choice was confirmed.
TCloneChoice TFHolderCloneControl::Choice() const {
  return {cbUDF->isChecked(), cbGroups->isChecked(), cbAccessParameters->isChecked(), cbAPB->isChecked()};
}
