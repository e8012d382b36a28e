/*
 * Shows the card holders in a report view and changes them through the same dataset the rows are
 * read from. THolderReportRows turns records into display values, with group keys replaced by
 * descriptions; THoldersPage owns the rows, the view and the grouping choice. An action first
 * moves the dataset from the view's current row to the matching record by its key, then edits and
 * posts, and ends in Refresh, which reloads the rows before the view is rebuilt. Captions, row
 * fields and group items have to be in place before the view lays out its columns.
 */
#include "app/pages/HoldersPage.h"
#include "app/editors/AddEditHolder.h"
#include "app/pages/PageCommon.h"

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
#include <memory>
#include <stdexcept>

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

namespace {

// Row fields of the holder view. Names holding "HolderViewUDF<k>" and
// "HolderViewGroup<k>" are shown only while that field or group is in use.
const char* const kFixedFields[] = {"HolderViewFirstName", "HolderViewLastName", "HolderViewContactNumber",
                                    "HolderViewCardNumber"};
// Runs parallel to kFixedFields: the same index names the field and its caption.
const char* const kFixedCaptions[] = {"First Name", "Last Name", "Contact Number", "Card Number"};
// Has to match the length of both arrays above. A field number counts the fixed fields first, then
// the UDFs, then the groups, and the captions, the row values and the view columns all rely on
// that order.
constexpr int kFixedCount = 4;
constexpr int kFieldCount = kFixedCount + kUDFCount + kGroupCount;

// Numbers in the names start at 1: field 4 gives "HolderViewUDF1", and field 4 + kUDFCount gives
// "HolderViewGroup1".
QString FieldNameOf(int field) {
  if (field < kFixedCount) return kFixedFields[field];
  if (field < kFixedCount + kUDFCount) return QString("HolderViewUDF%1").arg(field - kFixedCount + 1);
  return QString("HolderViewGroup%1").arg(field - kFixedCount - kUDFCount + 1);
}


// Puts the space in only when both names are there; with both empty the result is empty.
std::string FullNameOf(TDataSet* holders) {
  const std::string first = holders->FieldByName(kColFirstName)->AsString();
  const std::string last = holders->FieldByName(kColLastName)->AsString();
  return first.empty() ? last : last.empty() ? first : first + " " + last;
}

// Reads the current record, so the caller has to place the dataset first. WriteCloneFields is its
// counterpart, and a field added to one belongs in the other.
THolderCloneFields CloneFieldsOf(TDataSet* holders) {
  THolderCloneFields f;
  for (int n = 1; n <= kUDFCount; ++n) f.UDF[n - 1] = holders->FieldByName(UDFColumnName(n))->AsString();
  for (int n = 1; n <= kGroupCount; ++n) {
    TField* g = holders->FieldByName(GroupColumnName(n));
    // A null group stays unset instead of becoming 0, so that it can be written back as null.
    if (!g->IsNull()) f.Group[n - 1] = g->AsInteger();
  }
  f.APB = holders->FieldByName(kColAPB)->AsBoolean();
  for (int c = 0; c < kControllerCount; ++c) {
    f.AccessA[c] = holders->FieldByName(AccessParameterColumnName(c, 'A'))->AsInteger();
    f.AccessB[c] = holders->FieldByName(AccessParameterColumnName(c, 'B'))->AsInteger();
  }
  return f;
}

// Only fills the fields of the current record: the caller calls Edit before and Post after.
void WriteCloneFields(TDataSet* holders, const THolderCloneFields& f) {
  for (int n = 1; n <= kUDFCount; ++n) holders->FieldByName(UDFColumnName(n))->SetAsString(f.UDF[n - 1]);
  for (int n = 1; n <= kGroupCount; ++n) {
    TField* g = holders->FieldByName(GroupColumnName(n));
    if (f.Group[n - 1])
      g->SetAsInteger(*f.Group[n - 1]);
    else
      g->Clear();
  }
  holders->FieldByName(kColAPB)->SetAsBoolean(f.APB);
  for (int c = 0; c < kControllerCount; ++c) {
    holders->FieldByName(AccessParameterColumnName(c, 'A'))->SetAsInteger(f.AccessA[c]);
    holders->FieldByName(AccessParameterColumnName(c, 'B'))->SetAsInteger(f.AccessB[c]);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Rows

// The fields a row is read from, in the order of kFieldCount values, then
// the key, the deleted flag and the active flag.
enum { kKeyValue = kFieldCount, kGreyedValue, kRowWidth };

// Until SetCaptions is called, the UDF and group columns carry their field names as captions.
THolderReportRows::THolderReportRows(TDataSet* holders, std::array<TDataSet*, kGroupCount> groups)
    : TDataSetReportRows(holders, kRowWidth), groups_(groups) {
  for (int f = 0; f < kFieldCount; ++f) captions_.push_back(f < kFixedCount ? kFixedCaptions[f] : FieldNameOf(f));
}

// Replaces the captions behind the fixed ones and leaves those alone. Views already laid out took
// their widths from the earlier captions.
void THolderReportRows::SetCaptions(const std::array<std::string, kGroupCount>& groupNames,
                                    const std::array<std::string, kUDFCount>& udfNames) {
  for (int n = 0; n < kUDFCount; ++n) captions_[kFixedCount + n] = FromEngineText(udfNames[n]);
  for (int n = 0; n < kGroupCount; ++n) captions_[kFixedCount + kUDFCount + n] = FromEngineText(groupNames[n]);
}

void THolderReportRows::Reload() {
  // The group tables are small: their descriptions are read whole, through
  // cursors of their own, so that the group pages' current rows stay.
  for (int n = 0; n < kGroupCount; ++n) {
    // Emptied before the table is tested, so a group table that is closed or absent leaves no old
    // descriptions behind.
    items_[n].clear();
    TDataSet* g = groups_[n];
    if (!g || !g->Active()) continue;
    std::unique_ptr<TDataSetRowReader> r = g->CreateRowReader();
    if (!r) continue;
    TField* key = g->FieldByName(kColKey);
    TField* description = g->FieldByName(kColDescription);
    for (int row = 0, count = r->RowCount(); row < count; ++row) {
      if (!r->ReadRow(row)) break;
      const TVariant k = r->FieldValue(*key);
      const TVariant d = r->FieldValue(*description);
      // An item without a key cannot be referred to and is left out; one without a description is
      // kept with a blank text.
      if (!k.IsEmptyOrNull()) items_[n][k.AsInt64()] = FromEngineText(d.IsEmptyOrNull() ? std::string() : d.AsString());
    }
  }
  // The order of the pushes is the order ReadValues indexes by. With the holder table closed the
  // list stays empty, and ReadValues then gives blank rows.
  fields_.clear();
  if (TDataSet* holders = Data(); holders && holders->Active()) {
    for (const char* c : {kColFirstName, kColLastName, kColContactNumber, kColCardNumber})
      fields_.push_back(holders->FieldByName(c));
    for (int n = 1; n <= kUDFCount; ++n) fields_.push_back(holders->FieldByName(UDFColumnName(n)));
    for (int n = 1; n <= kGroupCount; ++n) fields_.push_back(holders->FieldByName(GroupColumnName(n)));
    for (const char* c : {kColKey, kColDelete, kColActive}) fields_.push_back(holders->FieldByName(c));
  }
  // Comes last because reading a row needs items_ and fields_ as filled above. The result tells
  // OrderedBy whether the rows really come in last name order.
  ordered_ = Reopen(kColLastName);
}

// Turns the record under the cursor into one row: kFieldCount display values, then the key and the
// grey flag. It takes two values from three fields, as deleted and active together make the one
// flag.
std::vector<QVariant> THolderReportRows::ReadValues(TDataSetRowReader& cursor) const {
  std::vector<QVariant> row(kRowWidth);
  // The three extra fields are key, deleted and active. Any other size means Reload found no open
  // table, and the row keeps its invalid values.
  if (fields_.size() != size_t(kFieldCount) + 3) return row;
  auto value = [&](size_t at) { return cursor.FieldValue(*fields_[at]); };
  auto text = [&](size_t at) {
    const TVariant v = value(at);
    return FromEngineText(v.IsEmptyOrNull() ? std::string() : v.AsString());
  };
  auto flag = [&](size_t at) {
    const TVariant v = value(at);
    return !v.IsEmptyOrNull() && v.AsBoolean();
  };
  row[0] = text(0);
  row[1] = text(1);
  row[2] = text(2);
  const TVariant card = value(3);
  // The card number stays a number rather than a text; a null one shows as 0.
  row[3] = QVariant::fromValue<qlonglong>(card.IsEmptyOrNull() ? 0 : card.AsInt64());
  for (int n = 0; n < kUDFCount; ++n) row[size_t(kFixedCount + n)] = text(size_t(kFixedCount + n));
  for (int n = 0; n < kGroupCount; ++n) {
    const size_t at = size_t(kFixedCount + kUDFCount + n);
    const TVariant g = value(at);
    // A null group, or a key with no item in the group table, leaves the cell without a value.
    if (g.IsEmptyOrNull()) continue;
    if (auto it = items_[n].find(g.AsInt64()); it != items_[n].end()) row[at] = it->second;
  }
  const TVariant key = value(kFieldCount);
  row[kKeyValue] = key.IsEmptyOrNull() ? -1 : static_cast<int>(key.AsInteger());
  row[kGreyedValue] = HolderRowGreyed(flag(kFieldCount + 1), flag(kFieldCount + 2));
  return row;
}

int THolderReportRows::FieldCount() const { return kFieldCount; }
QString THolderReportRows::FieldName(int field) const { return FieldNameOf(field); }
QString THolderReportRows::FieldCaption(int field) const { return captions_.at(field); }
QVariant THolderReportRows::Value(int row, int field) const {
  if (field < 0 || field >= kFieldCount) throw std::out_of_range("holder view: no field " + std::to_string(field));
  return Row(row)[size_t(field)];
}
// Field 1 is the last name, the one column the table index can vouch for, and only when Reopen
// succeeded in using it.
bool THolderReportRows::OrderedBy(int field) const { return ordered_ && field == 1; }

// A blank row from ReadValues has no valid key value and so gives -1, as does a record whose key
// is null.
int THolderReportRows::KeyOfRow(int row) const {
  const QVariant& key = Row(row)[kKeyValue];
  return key.isValid() ? key.toInt() : -1;
}

bool THolderReportRows::RowGreyed(int row) const { return Row(row)[kGreyedValue].toBool(); }

int THolderReportRows::RowOfKey(int key) const {
  TDataSet* holders = Data();
  if (!holders || !holders->Active() || key < 0) return -1;
  int row = -1;
  // The record is moved only in browse state. During an edit or an append the search goes through
  // the rows instead, and the dataset stays where it is.
  if (holders->State() == dsBrowse) {
    // Found through the index rather than by reading the rows: the table
    // stands on the holder for a moment and goes back where it was (the
    // rows' blocks stay: nothing changed).
    const TKeepBlocks keep(*this);
    const TBookmarkData mark = holders->Bookmark();
    bool found = false;
    try {
      found = holders->Locate(kColKey, TVariant::Integer(key), 0);
      if (found) row = RowOfCurrent();
    } catch (const std::exception&) {
      // A failure here is not passed on: the position still has to be put back below.
      row = -1;
    }
    if (!mark.empty()) holders->GotoBookmark(mark);
    // Ends here when the row is known or the key was not located. Only a holder that was located
    // but whose row could not be told goes on to the scan, which may read every row.
    if (row >= 0 || !found) return row;
  }
  for (int r = 0; r < RowCount(); ++r)
    if (KeyOfRow(r) == key) return r;
  return -1;
}

// ---------------------------------------------------------------------------
// Page

THoldersPage::THoldersPage(TDataSet* holders, std::array<TDataSet*, kGroupCount> groups, TDataSet* accessP,
                           THolderSettings settings, THoldersPageServices& services, QWidget* parent)
    : QWidget(parent), holders_(holders), groups_(groups), accessP_(accessP), services_(services),
      settings_(std::move(settings)), rows_(holders, groups) {
  RegisterApplicationTexts();
  auto* layout = new QVBoxLayout(this);
  HolderView = new TReportView;
  // The row is tested against the count first, because RowGreyed reads the row itself.
  HolderView->setItemDelegate(new TReportTextColourDelegate(
      [this](int row, const QString&, bool) {
        return row < rows_.RowCount() && rows_.RowGreyed(row) ? QColor(0xC0, 0xC0, 0xC0) : QColor();
      },
      HolderView));
  layout->addWidget(HolderView, 1);
  auto* row = new QHBoxLayout;
  const std::pair<const char*, void (THoldersPage::*)()> buttons[] = {
      {"&Add", &THoldersPage::AddHolder},
      {"&Edit", &THoldersPage::EditHolder},
      {"&Delete", &THoldersPage::DeleteHolder},
      {"Set Clone &Master", &THoldersPage::SetCloneMaster},
      {"C&lone", &THoldersPage::CloneHolders}};
  // Each needs what its item of the Card Holders folder needs.
  auto guarded = [this](void (THoldersPage::*action)()) {
    // Below manager level a click does nothing at all. Otherwise PendingRowsChanged follows the
    // action even when that was refused or cancelled.
    if (!services_.HasAccessLevel(kAccessLevelManager)) return;
    (this->*action)();
    services_.PendingRowsChanged();
  };
  for (auto [caption, action] : buttons) {
    auto* b = new QPushButton(caption);
    connect(b, &QPushButton::clicked, this, [guarded, action = action] { guarded(action); });
    row->addWidget(b);
  }
  connect(HolderView, &TReportView::rowDoubleClicked, this, [guarded] { guarded(&THoldersPage::EditHolder); });
  row->addStretch();
  auto* grouping = new QComboBox;
  grouping->setObjectName("HolderGroups");
  row->addWidget(grouping);
  layout->addLayout(row);

  const auto groupNames = GroupNameList(settings_.UseGroup, settings_.GroupDescription, LangText("sUnused"));
  const auto udfNames = GroupNameList(settings_.UseUDF, settings_.UDFDescription, LangText("sUnused"));
  // Captions and rows come before the views: the column widths below are measured from the
  // captions.
  rows_.SetCaptions(groupNames, udfNames);
  rows_.Reload();
  HolderView->SetRows(&rows_);
  // One view for each group, plus view 0 without grouping. For g = 2 the order starts with field
  // kFixedCount + kUDFCount + 1, the second group, and the other fields follow in their usual
  // order without it.
  for (int g = 0; g <= kGroupCount; ++g) {
    TReportLayout view;
    view.name = QString::fromStdString(HolderViewName(g));
    std::vector<int> order;
    if (g > 0) order.push_back(kFixedCount + kUDFCount + g - 1);
    for (int f = 0; f < kFieldCount; ++f)
      if (g == 0 || f != kFixedCount + kUDFCount + g - 1) order.push_back(f);
    // Wide enough for the caption, so that no header reads cut off.
    const QFontMetrics metrics(HolderView->header()->font());
    for (int f : order) {
      // A caption 60 pixels wide needs 84, so the minimum of 110 or 100 holds; one of 120 pixels
      // makes the column 144 wide.
      const int width = std::max(f < 2 ? 110 : 100, metrics.horizontalAdvance(rows_.FieldCaption(f)) + 24);
      view.columns.push_back({FieldNameOf(f), {}, width, true});
    }
    if (g > 0) view.groupField = FieldNameOf(kFixedCount + kUDFCount + g - 1);
    view.sortField = "HolderViewLastName";
    HolderView->AddView(view);
  }
  // The combo box is filled in the order of grouping_, so its index can be passed to
  // GroupingItemClick as it is.
  grouping_ = GroupingMenuEntries(settings_.UseGroup, groupNames, LangText("sNoGrouping"));
  for (const TGroupingEntry& e : grouping_) grouping->addItem(FromEngineText(e.Caption), e.Group);
  const std::optional<size_t> start = GroupingEntryForLastView(grouping_, settings_.LastView);
  HolderView->SetActiveView(QString::fromStdString(HolderViewName(start ? grouping_[*start].Group : 0)));
  if (start) grouping->setCurrentIndex(static_cast<int>(*start));
  // activated is sent when the user picks an entry, not by setCurrentIndex, so setting the box
  // from code applies no grouping.
  connect(grouping, &QComboBox::activated, this, [this](int index) { GroupingItemClick(static_cast<size_t>(index)); });
  // When the stored group is not offered, the first entry is applied instead.
  GroupingItemClick(start.value_or(0));
  storeLastView_ = true;
  RunEditor = [](TFAddEditHolder& editor) { return editor.exec(); };
  // The choice is handed over only after OK; on cancel the caller's value stays untouched.
  RunCloneDialog = [this](const std::string& masterName, TCloneChoice& choice) {
    TFHolderCloneControl dialog(masterName, this);
    if (dialog.exec() != mrOk) return false;
    choice = dialog.Choice();
    return true;
  };
}

// rows_ is destroyed before the child widgets are, so the view has to let go of it first.
THoldersPage::~THoldersPage() { HolderView->SetRows(nullptr); }

// Names and use flags may both have changed, so the captions, the rows, the menu entries and the
// visible columns are all renewed, in that order.
void THoldersPage::LoadGroupNames(const THolderSettings& settings) {
  settings_ = settings;
  const auto groupNames = GroupNameList(settings_.UseGroup, settings_.GroupDescription, LangText("sUnused"));
  const auto udfNames = GroupNameList(settings_.UseUDF, settings_.UDFDescription, LangText("sUnused"));
  rows_.SetCaptions(groupNames, udfNames);
  rows_.Reload();
  grouping_ = GroupingMenuEntries(settings_.UseGroup, groupNames, LangText("sNoGrouping"));
  auto* grouping = findChild<QComboBox*>("HolderGroups");
  const std::optional<size_t> start = GroupingEntryForLastView(grouping_, settings_.LastView);
  {
    // Emptying and refilling the box changes its current index several times; no signal of that
    // gets out.
    const QSignalBlocker quiet(grouping);
    grouping->clear();
    for (const TGroupingEntry& e : grouping_) grouping->addItem(FromEngineText(e.Caption), e.Group);
    if (start) grouping->setCurrentIndex(static_cast<int>(*start));
  }
  // A stored grouping no longer offered changes nothing but the columns.
  if (start) {
    // GroupingItemClick sets the visible columns and rebuilds the view itself, so only the other
    // branch does so here.
    GroupingItemClick(*start);
  } else {
    for (int f = kFixedCount; f < kFieldCount; ++f)
      HolderView->SetColumnVisible(FieldNameOf(f), HolderViewColumnVisible(FieldNameOf(f).toStdString(),
                                                                           settings_.UseUDF, settings_.UseGroup));
    HolderView->Rebuild();
  }
}

void THoldersPage::Refresh() {
  rows_.Reload();
  HolderView->Rebuild();
}

// The view's row is checked against the present row count, as it may date from before a reload.
std::optional<int> THoldersPage::CurrentKey() const {
  const int row = HolderView->CurrentRow();
  if (row < 0 || row >= rows_.RowCount()) return std::nullopt;
  return rows_.KeyOfRow(row);
}

// The key is noted before Refresh because a row number may stand for another holder after the
// reload.
void THoldersPage::ShowPage() {
  std::optional<int> key = CurrentKey();
  if (holders_->Active() &&
      holders_->Locate(kColFirstName, TVariant::String("a"), loCaseInsensitive | loPartialKey))
    key = static_cast<int>(holders_->FieldByName(kColKey)->AsInteger());
  Refresh();
  // The view shows the table's rows afresh; its current row is the
  // holder's again wherever the reading put it.
  if (!key) return;
  if (const int row = rows_.RowOfKey(*key); row >= 0) HolderView->SetCurrentRow(row);
}

// An index past the end of the menu is ignored.
void THoldersPage::GroupingItemClick(size_t index) {
  if (index >= grouping_.size()) return;
  // The entry carries its group number: two groups of one name stay apart.
  const int n = grouping_[index].Group;
  if (storeLastView_) services_.StoreLastView(n);
  settings_.LastView = n;
  HolderView->SetActiveView(QString::fromStdString(HolderViewName(n)));
  for (int f = kFixedCount; f < kFieldCount; ++f)
    HolderView->SetColumnVisible(FieldNameOf(f), HolderViewColumnVisible(FieldNameOf(f).toStdString(),
                                                                         settings_.UseUDF, settings_.UseGroup));
  HolderView->Rebuild();
}

void THoldersPage::ApplyGrouping() {
  if (const std::optional<size_t> entry = GroupingEntryForLastView(grouping_, settings_.LastView))
    GroupingItemClick(*entry);
}

// Goes by the key, not by the row number. On false there is no record to work on, and the callers
// stop before changing anything.
bool THoldersPage::GoToCurrentHolder() {
  const int row = HolderView->CurrentRow();
  if (row < 0 || row >= rows_.RowCount()) return false;
  return holders_->Locate(kColKey, TVariant::Integer(rows_.KeyOfRow(row)), 0);
}

// Expects the dataset to be in append or edit state already. PostEditorResult learns whether the
// editor ended with OK, and the rows are reloaded either way.
void THoldersPage::RunEditorOnRow(std::vector<THolderCard> cards) {
  TFAddEditHolder editor(holders_, groups_, settings_, services_.ActiveControllerMask(), std::move(cards),
                         AccessParameterDescriptions(accessP_), this);
  PostEditorResult(*holders_, RunEditor(editor) == mrOk);
  Refresh();
}

// Looks for a free slot before anything is appended, so running out of slots leaves no half-made
// record. The walk over the table leaves it at its end.
void THoldersPage::AddHolder() {
  std::vector<int> keys;
  for (holders_->First(); !holders_->Eof(); holders_->Next())
    keys.push_back(holders_->FieldByName(kColKey)->AsInteger());
  std::sort(keys.begin(), keys.end());
  const std::optional<int> slot = FreeHolderSlot(keys);
  if (!slot) {
    ShowConstant("sNoFreeHolderSlots");
    return;
  }
  // Read before Append, while the table holds no unfinished record.
  std::vector<THolderCard> cards = ReadHolderCards(holders_);
  holders_->Append();
  holders_->FieldByName(kColKey)->SetAsInteger(*slot);
  holders_->FieldByName(kColActive)->SetAsBoolean(true);
  holders_->FieldByName(kColDelete)->SetAsBoolean(false);
  holders_->FieldByName(kColAPB)->SetAsBoolean(false);
  // Each controller has an A and a B column, and both start with the same access parameter.
  for (int c = 0; c < kControllerCount; ++c)
    for (char r : {'A', 'B'}) holders_->FieldByName(AccessParameterColumnName(c, r))->SetAsInteger(kNewHolderAccessParameter);
  RunEditorOnRow(std::move(cards));
}

// The refusal depends on the deleted flag of the record, so the dataset has to be moved there
// first. As in AddHolder, the cards are read before the record is opened for change.
void THoldersPage::EditHolder() {
  if (!GoToCurrentHolder()) return;
  if (auto refusal = EditHolderRefusal(holders_->FieldByName(kColDelete)->AsBoolean())) {
    ShowConstant(*refusal);
    return;
  }
  std::vector<THolderCard> cards = ReadHolderCards(holders_);
  holders_->Edit();
  RunEditorOnRow(std::move(cards));
}

// The record stays in the table: it is marked deleted, and its card number and controllers are
// replaced by what SoftDeleteHolder gives for the active controllers.
void THoldersPage::DeleteHolder() {
  if (!GoToCurrentHolder()) return;
  RegisterApplicationTexts();
  const std::string text = LangText("sHolderDeleteConfirmation1") + "\r" + LangText("sHolderDeleteConfirmation2") +
                           "\r" + LangText("sHolderDeleteConfirmation3", {FullNameOf(holders_)});
  // Any answer but Yes, closing the box included, leaves the holder as it was.
  if (ShowMessageBox({"sHolderDeleteConfirmation1", text, TMsgDlgType::mtConfirmation, mbYes | mbNo}) != mrYes) return;
  const THolderDeletion d = SoftDeleteHolder(services_.ActiveControllerMask());
  holders_->Edit();
  holders_->FieldByName(kColDelete)->SetAsBoolean(d.Delete);
  holders_->FieldByName(kColCardNumber)->SetAsInteger(d.CardNumber);
  holders_->FieldByName(kColControllers)->SetAsInteger(d.Controllers);
  holders_->Post();
  Refresh();
}

void THoldersPage::SetCloneMaster() {
  const int selected = HolderView->SelectedCount();
  // The count is tested first, so the dataset moves only for a single selected row; the deleted
  // flag is not asked for otherwise.
  const bool deleted = selected == 1 && GoToCurrentHolder() && holders_->FieldByName(kColDelete)->AsBoolean();
  if (auto refusal = CloneMasterRefusal(selected, deleted)) {
    ShowConstant(*refusal);
    return;
  }
  if (!GoToCurrentHolder()) return;
  // The master is kept as a copy of its values, not as a key: editing or deleting that holder
  // later does not change what gets cloned.
  cloneMaster_.IsSet = true;
  cloneMaster_.FullName = FullNameOf(holders_);
  cloneMaster_.Fields = CloneFieldsOf(holders_);
}

// Applies the kept master to each selected holder. Cancelling the dialog writes nothing, though
// the rows are still reloaded.
void THoldersPage::CloneHolders() {
  if (auto refusal = CloneRefusal(cloneMaster_.IsSet, HolderView->SelectedCount())) {
    ShowConstant(*refusal);
    return;
  }
  TCloneChoice choice;
  if (RunCloneDialog && RunCloneDialog(cloneMaster_.FullName, choice)) {
    const TControllerMask mask = services_.ActiveControllerMask();
    // Spares the attached controls an update for each record while the loop moves through the
    // table.
    holders_->DisableControls();
    // WriteCloneFields touches neither key nor last name, so the posts do not change the order the
    // row numbers refer to.
    for (int row : HolderView->SelectedRows()) {
      // A row whose holder is no longer in the table is passed over, and the others still get
      // their values.
      if (!holders_->Locate(kColKey, TVariant::Integer(rows_.KeyOfRow(row)), 0)) continue;
      // Starts from the holder's own values, so whatever CloneInto leaves alone is written back
      // unchanged.
      THolderCloneFields fields = CloneFieldsOf(holders_);
      CloneInto(fields, cloneMaster_.Fields, choice);
      holders_->Edit();
      WriteCloneFields(holders_, fields);
      // Set for every holder cloned into, whatever was chosen in the dialog.
      holders_->FieldByName(kColControllers)->SetAsInteger(mask);
      holders_->Post();
    }
    holders_->EnableControls();
  }
  Refresh();
}
