/*
 * Binds single Qt controls to dataset fields. TFieldDataLink finds the field and tracks whether
 * the user has a pending change; TFieldLink turns its callbacks into Show, Write and
 * SetEnabledState, which each control class implements. A user action runs Changed, which puts the
 * record in edit state, and then Commit, which writes the field. The flags showing_ and changing_
 * keep the program's own updates apart from the user's.
 */
#include "platform/gui/FieldLinks.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include "platform/gui/EngineText.h"

// ---------------------------------------------------------------------------
// TFieldDataLink

void TFieldDataLink::SetFieldName(const std::string& name) {
  fieldName_ = name;
  UpdateField();
}

void TFieldDataLink::UpdateField() {
  // The old pointer is dropped first, so a closed dataset or an empty name leaves no field. Any
  // pending change is forgotten with it.
  field_ = nullptr;
  if (Active() && DataSet() && !fieldName_.empty()) field_ = DataSet()->FindField(fieldName_);
  modified_ = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::ActiveChanged() {
  UpdateField();
  if (OnEditingChange) OnEditingChange();
}

void TFieldDataLink::RecordChanged(TField* field) {
  // A null field stands for the whole record; a change to some other field is ignored.
  if (field && field != field_) return;
  modified_ = false;
  if (OnDataChange) OnDataChange();
}

void TFieldDataLink::UpdateData() {
  // If the write throws, the reset below is skipped and the change stays pending.
  if (modified_ && field_ && OnUpdateData) OnUpdateData();
  modified_ = false;
}

void TFieldDataLink::EditingChanged() {
  if (OnEditingChange) OnEditingChange();
}

bool TFieldDataLink::CanModify() const {
  return field_ && !field_->ReadOnly() && !field_->Calculated() && !ReadOnly && DataSet() &&
         DataSet()->CanModify();
}

bool TFieldDataLink::BeginChange() {
  if (!CanModify()) return false;
  if (!Editing() && !Edit()) return false;
  // Set only after Edit, because entering edit state can re-read the record, and RecordChanged
  // clears this flag.
  modified_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// TFieldLink

TFieldLink::TFieldLink(TDataSource* source, const std::string& fieldName, QObject* parent) : QObject(parent) {
  link_.OnDataChange = [this] {
    // Entering edit state for the user's own change re-reads the record; the
    // control keeps what the user has just done.
    if (changing_) return;
    // Filling the control can fire its change signal; while this is set, Changed ignores it.
    showing_ = true;
    // A stored value the field refuses (a damaged date) is reported as the
    // link's last error; it must not escape into the event loop.
    try {
      Show();
    } catch (const EDatabaseError& e) {
      lastError_ = FromEngineText(e.what());
    }
    showing_ = false;
    SetEnabledState(link_.CanModify());
  };
  link_.OnUpdateData = [this] { Write(); };
  link_.OnEditingChange = [this] { SetEnabledState(link_.CanModify()); };
  // Only stored here: Show is implemented by the derived class, which isn't constructed yet, so
  // each control calls Attach at the end of its own constructor.
  fieldName_ = fieldName;
  source_ = source;
}

void TFieldLink::Attach() {
  // Attached once the control's link is complete: attaching shows the field.
  link_.SetFieldName(fieldName_);
  link_.SetDataSource(source_);
  link_.OnDataChange();
}

TFieldLink::~TFieldLink() {
  // The control is going: the link no longer shows or writes anything.
  link_.OnDataChange = nullptr;
  link_.OnUpdateData = nullptr;
  link_.OnEditingChange = nullptr;
  // Comes after the callbacks are cleared, since detaching can signal a change and the derived
  // Show is already gone by now.
  link_.SetDataSource(nullptr);
}

void TFieldLink::Changed() {
  if (showing_) return;
  lastError_.clear();
  try {
    // Keeps the data callback from overwriting the user's input with the stored value while the
    // record enters edit state.
    changing_ = true;
    bool editing = link_.BeginChange();
    changing_ = false;
    if (!editing) {
      // Nothing can be edited: the control shows the field again.
      showing_ = true;
      Show();
      showing_ = false;
    }
  } catch (const EDatabaseError& e) {
    changing_ = false;
    lastError_ = FromEngineText(e.what());
  }
}

// Does nothing unless Changed has marked a change, so leaving an untouched control writes nothing.
// A refused value ends up in lastError_ instead of raising.
void TFieldLink::Commit() {
  if (!link_.Modified() || !link_.Field()) return;
  lastError_.clear();
  try {
    Write();
  } catch (const EDatabaseError& e) {
    lastError_ = FromEngineText(e.what());
  }
}

// ---------------------------------------------------------------------------
// Controls

TEditLink::TEditLink(QLineEdit* edit, TDataSource* source, const std::string& fieldName)
    : TFieldLink(source, fieldName, edit), edit_(edit) {
  // textEdited fires for typing but not for setText, so showing a record isn't taken for an edit.
  // The write waits for Enter or loss of focus.
  connect(edit_, &QLineEdit::textEdited, this, [this] { Changed(); });
  connect(edit_, &QLineEdit::editingFinished, this, [this] { Commit(); });
  Attach();
}

void TEditLink::Show() {
  TField* f = Field();
  QString shown;
  try {
    shown = f ? FromEngineText(f->EditText()) : QString();
  } catch (const EDatabaseError&) {
    // Not the value of the record before: nothing, and the error.
    edit_->clear();
    throw;
  }
  edit_->setText(shown);
  bool text = f && (f->DataType() == ftString || f->DataType() == ftFixedChar);
  // Typing is capped at the field's size for string kinds only.
  edit_->setMaxLength(text ? f->Size() : 32767);
}

void TEditLink::Write() {
  if (TField* f = Field()) f->SetAsString(ToEngineText(edit_->text()));
}

void TEditLink::SetEnabledState(bool editable) { edit_->setReadOnly(!editable); }

TCheckBoxLink::TCheckBoxLink(QCheckBox* box, TDataSource* source, const std::string& fieldName)
    : TFieldLink(source, fieldName, box), box_(box) {
  // toggled also fires when Show sets the box; then Changed returns at once and Commit finds
  // nothing pending.
  connect(box_, &QCheckBox::toggled, this, [this] {
    Changed();
    Commit();
  });
  Attach();
}

void TCheckBoxLink::Show() {
  TField* f = Field();
  // With no field the box is unchecked.
  box_->setChecked(f && f->AsBoolean());
}

void TCheckBoxLink::Write() {
  if (TField* f = Field()) f->SetAsBoolean(box_->isChecked());
}

void TCheckBoxLink::SetEnabledState(bool editable) { box_->setEnabled(editable); }

TComboBoxLink::TComboBoxLink(QComboBox* combo, TDataSource* source, const std::string& fieldName,
                             const QStringList& items, const QStringList& values)
    : TFieldLink(source, fieldName, combo), combo_(combo), values_(values.isEmpty() ? items : values) {
  combo_->clear();
  combo_->addItems(items);
  // activated fires only for the user's choice, not for setCurrentIndex. Changed must come first,
  // as Commit needs the change mark it sets.
  connect(combo_, &QComboBox::activated, this, [this] {
    Changed();
    Commit();
  });
  Attach();
}

void TComboBoxLink::Show() {
  TField* f = Field();
  // Items and values pair up by position: with items Yes, No and values Y, N, a stored N selects
  // index 1 and shows No. A value not in the list gives -1, an empty selection.
  combo_->setCurrentIndex(f ? static_cast<int>(values_.indexOf(FromEngineText(f->AsString()))) : -1);
}

void TComboBoxLink::Write() {
  TField* f = Field();
  int i = combo_->currentIndex();
  if (!f) return;
  // No selection, or an item without a matching value, clears the field.
  if (i < 0 || i >= values_.size()) f->Clear();
  else f->SetAsString(ToEngineText(values_[i]));
}

void TComboBoxLink::SetEnabledState(bool editable) { combo_->setEnabled(editable); }

TRadioGroupLink::TRadioGroupLink(QButtonGroup* group, TDataSource* source, const std::string& fieldName,
                                 const QStringList& values)
    : TFieldLink(source, fieldName, group), group_(group), values_(values) {
  connect(group_, &QButtonGroup::buttonClicked, this, [this] {
    Changed();
    Commit();
  });
  Attach();
}

// A button's place in the group picks its value, so buttons must be added in the order of values_.
// With an unlisted value, i is -1 and no button stays checked.
void TRadioGroupLink::Show() {
  TField* f = Field();
  int i = f ? static_cast<int>(values_.indexOf(FromEngineText(f->AsString()))) : -1;
  const auto buttons = group_->buttons();
  // Exclusive groups do not let a button go unchecked by itself.
  group_->setExclusive(false);
  for (int k = 0; k < buttons.size(); ++k) buttons[k]->setChecked(k == i);
  group_->setExclusive(true);
}

void TRadioGroupLink::Write() {
  TField* f = Field();
  if (!f) return;
  int i = static_cast<int>(group_->buttons().indexOf(group_->checkedButton()));
  if (i < 0 || i >= values_.size()) f->Clear();
  else f->SetAsString(ToEngineText(values_[i]));
}

void TRadioGroupLink::SetEnabledState(bool editable) {
  // The group itself is no widget, so each button is switched separately.
  for (QAbstractButton* b : group_->buttons()) b->setEnabled(editable);
}
