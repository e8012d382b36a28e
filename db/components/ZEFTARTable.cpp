/*
 * Runs one table of a database as a dataset: a main cursor built by MakeCursor delivers the
 * records, and a clone of it on another index can serve locates. CreateHandle opens the main
 * cursor and sets the chosen order; SetIndex and the master link callbacks later change index or
 * range and bring the dataset back in step. Index definitions are cached behind an Updated flag,
 * which property changes, opening and restructuring clear so that the next user reads them again.
 * Optimise, repair, create, delete and restructure need the table closed and work through a
 * temporary exclusive cursor under the engine lock.
 */
#include "db/components/ZEFTARTable.h"

#include <strings.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "db/components/ZEFTARDatabase.h"
#include "db/components/ZEFTARSession.h"
#include "db/engine/DataCursor.h"

namespace {

// Cuts the name to 255 characters and turns forward slashes into backslashes, so that SetTableName
// has just '\' and ':' to look for when it splits a path.
std::string NormalizeTableName(const std::string& name) {
  std::string s = name.substr(0, 255);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// A temporary cursor, closed with a flush and freed however the work ends.
struct TTemporaryCursor {
  std::unique_ptr<TDataCursor> cursor;
  ~TTemporaryCursor() {
    if (cursor && cursor->IsOpen()) {
      // An exception leaving a destructor while another one is unwinding would end the program, so
      // a failed close is swallowed here.
      try {
        cursor->CloseCursor(true);
      } catch (...) {
      }
    }
  }
};

// The field descriptor of a definition, for a table being created or
// restructured: number, name, engine type and subtype, size, required.
void DescribeField(const std::string& name, TFieldType type, int size, bool required, uint16_t number,
                   TFieldDescriptor& d) {
  d = TFieldDescriptor{};
  d.SetFieldNumber(number);
  d.SetName(name.substr(0, 30));
  uint8_t engineType = 0, subType = 0;
  EngineTypeOfFieldType(type, engineType, subType);
  d.SetDataType(engineType);
  d.SetSubType(subType);
  // Only these types take their size from the definition; for the others the declared size stays
  // as the fresh descriptor has it. The size must fit one byte, so 300 becomes 255 and a negative
  // size 0.
  if (type == ftString || type == ftBytes || type == ftVarBytes || type == ftFixedChar)
    d.SetDeclaredSize(static_cast<uint8_t>(std::clamp(size, 0, 255)));
  // For BCD the definition's size holds the number of decimals, not a length.
  if (type == ftBCD) d.SetDeclaredDecimals(static_cast<uint8_t>(std::clamp(size, 0, 255)));
  d.SetRequired(required);
}

// The index descriptor of a definition, its fields numbered by numberOf
// (0 for a name that is none).
void DescribeIndex(const TIndexDefEntry& def, TIndexDescriptor& d,
                   const std::function<uint16_t(const std::string&)>& numberOf) {
  d = TIndexDescriptor{};
  d.SetName(def.Name.substr(0, 30));
  bool descending = (def.Options & ixDescending) != 0;
  d.SetDescending(descending);
  d.SetCaseInsensitive((def.Options & ixCaseInsensitive) != 0);
  d.SetUnique((def.Options & ixUnique) != 0);
  // A definition has one direction for the whole index, so all 16 key positions get the same flag.
  for (int k = 0; k < 16; ++k) d.SetFieldDescending(k, descending);
  d.SetCompression(0);
  int n = 0;
  size_t pos = 0;
  // Splits the ';' list. For "Name;City" (9 characters) the pieces start at 0 and 5, then pos
  // becomes 10 and the loop ends. Empty pieces are skipped without using up a key position, so
  // "A;;B" gives two fields; names after the sixteenth are ignored.
  while (pos <= def.Fields.size() && n < 16) {
    size_t end = def.Fields.find(';', pos);
    if (end == std::string::npos) end = def.Fields.size();
    std::string name = def.Fields.substr(pos, end - pos);
    if (!name.empty()) d.SetFieldNumber(n++, numberOf(name));
    pos = end + 1;
  }
  d.SetFieldCount(static_cast<uint8_t>(n));
}

// The definitions in slot order: the first one with ixPrimary first, the
// others as listed. primaryFirst tells whether slot 0 holds one of them.
std::vector<TIndexDefEntry> IndexSlotOrder(const std::vector<TIndexDefEntry>& defs, bool& primaryFirst) {
  // With A, B and C listed and B marked primary the result is B, A, C. A second definition marked
  // ixPrimary is treated like any other and keeps its listed place.
  int primary = -1;
  for (size_t i = 0; i < defs.size() && primary < 0; ++i)
    if (defs[i].Options & ixPrimary) primary = static_cast<int>(i);
  primaryFirst = primary >= 0;
  std::vector<TIndexDefEntry> ordered;
  if (primaryFirst) ordered.push_back(defs[primary]);
  for (size_t i = 0; i < defs.size(); ++i)
    if (static_cast<int>(i) != primary) ordered.push_back(defs[i]);
  return ordered;
}

}  // namespace

// ---------------------------------------------------------------------------
// Restructure lists

TRestructureFieldDef& TRestructureFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required,
                                                 int fieldNo) {
  // The returned reference points into the vector: a later Add may move the elements and leave it
  // dangling, so it should be used at once.
  defs_.push_back({name, type, size, required, fieldNo});
  return defs_.back();
}

// Returns the first match, which RestructureTable relies on to find duplicate names.
int TRestructureFieldDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < defs_.size(); ++i)
    if (!strcasecmp(defs_[i].Name.c_str(), name.c_str())) return static_cast<int>(i);
  return -1;
}

TRestructureFieldDef& TRestructureFieldDefs::FieldByName(const std::string& name) {
  int i = IndexOf(name);
  if (i < 0) RaiseDatabaseError(DataSetMessages::kFieldNotFound, name);
  return defs_[i];
}

TIndexDefEntry& TRestructureIndexDefs::Add(const std::string& name, const std::string& fields, unsigned options) {
  defs_.push_back({name, fields, options});
  return defs_.back();
}

int TRestructureIndexDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < defs_.size(); ++i)
    if (!strcasecmp(defs_[i].Name.c_str(), name.c_str())) return static_cast<int>(i);
  return -1;
}

// The callbacks capture this, so the link must not call them once the table is gone; the
// destructor detaches the link from its source for that reason.
TZEFTARTable::TZEFTARTable(TComponent* owner) : TZEFTARDBDataSet(owner), masterLink_(this) {
  masterLink_.OnMasterChange = [this] { MasterChanged(); };
  masterLink_.OnMasterDisable = [this] { MasterDisabled(); };
}

// Close has to run here rather than in a base destructor: by then the overrides of this class,
// DestroyHandle among them, could no longer be reached. Errors are dropped because a destructor
// must not throw.
TZEFTARTable::~TZEFTARTable() {
  try {
    Close();
  } catch (...) {
  }
  masterLink_.SetDataSource(nullptr);
}

// ---------------------------------------------------------------------------
// Properties

void TZEFTARTable::DatabaseNameChanged() {
  inMemory_ = !strcasecmp(DatabaseName().c_str(), "Memory");
}

// The in-memory flag is derived from the name, so it is worked out again after the base class has
// stored the new one.
void TZEFTARTable::SetDatabaseName(const std::string& name) {
  TZEFTARDBDataSet::SetDatabaseName(name);
  DatabaseNameChanged();
}

void TZEFTARTable::SetTableName(const std::string& name) {
  // While the component is being loaded the name is stored as it comes: no path is split off, no
  // database name is set and no event is sent.
  if (IsLoading()) {
    tableName_ = name;
    return;
  }
  std::string normalized = NormalizeTableName(name);
  // Compared before CheckInactive, so setting the same name again on an open table is no error.
  if (normalized == tableName_) return;
  CheckInactive();
  size_t split = normalized.find_last_of("\\:");
  if (!normalized.empty() && split != std::string::npos) {
    // A full path: its folder becomes the database, the rest the table.
    if (!inMemory_) {
      // "C:/data/orders" has become "C:\data\orders": the folder part is "C:\data\", the table
      // "orders". For an in-memory table the folder is dropped and the database name stays.
      std::string dir = normalized.substr(0, split + 1);
      // The closing backslash goes, except where it is the root itself: "C:\data\" becomes
      // "C:\data", but "C:\" and a lone "\" stay whole.
      if (dir.size() > 1 && dir.back() == '\\' && dir[dir.size() - 2] != ':') dir.pop_back();
      SetDatabaseName(dir);
    }
    tableName_ = normalized.substr(split + 1);
  } else {
    tableName_ = normalized;
  }
  DataEvent(dePropertyChange, 0);
  indexDefs_.Updated = false;
}

void TZEFTARTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

void TZEFTARTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

void TZEFTARTable::DataEvent(TDataEvent event, intptr_t info) {
  // Everything read from or prepared for the previous table is dropped before the base class
  // handles the event, so code running from there cannot pick up stale definitions.
  if (event == dePropertyChange) {
    indexDefs_.Updated = false;
    restructureFields_.Clear();
    restructureFields_.Updated = false;
    restructureIndexes_.Clear();
    restructureIndexes_.Updated = false;
  }
  TZEFTARDBDataSet::DataEvent(event, info);
}

bool TZEFTARTable::GetCanModify() { return TZEFTARDataSet::GetCanModify() && !readOnly_; }

void TZEFTARTable::SetMasterSource(TDataSource* source) {
  // A table that follows a source which in turn depends on this table would make master and detail
  // update each other without end.
  if (source && source->IsLinkedTo(this)) RaiseDatabaseError(DataSetMessages::kCircularDataLink);
  masterLink_.SetDataSource(source);
}

// ---------------------------------------------------------------------------
// Cursors

std::unique_ptr<TDataCursor> TZEFTARTable::MakeCursor(bool exclusive, bool open) {
  TZEFTARDatabase* db = Database();
  // A cursor needs the handle of an open database, so this raises instead of returning null;
  // callers can use the result without a check.
  if (!db || !db->Handle()) RaiseDatabaseError(ComponentErrors::kDatabaseClosed);
  auto cursor = std::make_unique<TDataCursor>(db->Handle());
  cursor->SetTableName(tableName_.substr(0, 255));
  cursor->SetExclusive(exclusive);
  cursor->SetReadOnly(readOnly_);
  cursor->SetInMemory(inMemory_);
  cursor->SetPasswordCallback(db->Session()->CursorPasswordCallback());
  // The settings above are made first because opening depends on them. Callers that pass false get
  // a cursor that is set up but closed, as the whole-table operations and GetLastAutoIncValue use
  // it.
  if (open) cursor->OpenCursor();
  return cursor;
}

void TZEFTARTable::OpenCursor(bool infoQuery) {
  TEngineLock lock(*this);
  if (!infoQuery && IsDesigning() && inMemory_ && !ExistsInDirectory()) {
    // Data fields on the component count as well as definitions, since DoCreateTable can derive
    // the definitions from them.
    bool anyField = FieldDefs().Count() > 0;
    for (int i = 0; !anyField && i < FieldCount(); ++i) anyField = Fields(i)->FieldKind() == fkData;
    // Not a database error: the designer shows it as a plain failure.
    if (!anyField) throw std::runtime_error(ComponentErrors::kDesignTimeMemoryTableFields);
    DoCreateTable();
  }
  TZEFTARDBDataSet::OpenCursor(infoQuery);
}

void TZEFTARTable::CloseCursor() {
  TEngineLock lock(*this);
  TZEFTARDBDataSet::CloseCursor();
  // The base class has closed the cursor by this point, so the exclusive cursor that DeleteTable
  // uses does not meet our own.
  if (!IsDesigning() || !inMemory_) return;
  try {
    if (ExistsInDirectory()) DeleteTable();
  } catch (...) {
    // A component being freed has nobody to report to.
    if (!IsDestroying()) throw;
  }
}

TDataCursor* TZEFTARTable::CreateHandle() {
  TEngineLock lock(*this);
  if (tableName_.empty()) RaiseDatabaseError(ComponentErrors::kMissingTableName);
  // The definitions may date from an earlier opening; marking them stale makes IndexNameOfText
  // read them from the new cursor.
  indexDefs_.Updated = false;
  cursor_owned_ = MakeCursor(exclusive_, true);
  // The opened cursor decides whether the table is read-only, and GetCanModify goes by this value
  // afterwards.
  readOnly_ = cursor_owned_->ReadOnly();
  try {
    std::string name = IndexNameOfText();
    if (!name.empty()) cursor_owned_->SetIndexName(name.substr(0, 255));
  } catch (...) {
    // An order that cannot be set fails the whole opening, so the cursor is released and no open
    // one is left behind without a dataset using it.
    cursor_owned_.reset();
    throw;
  }
  return cursor_owned_.get();
}

void TZEFTARTable::DestroyHandle() {
  TEngineLock lock(*this);
  // The lookup cursor is a clone of the main one, so it goes first.
  DestroyLookupCursor();
  if (cursor_owned_) {
    // Moved out of the member before closing: if CloseCursor throws, the cursor is still freed and
    // the member is already null.
    std::unique_ptr<TDataCursor> c = std::move(cursor_owned_);
    if (c->IsOpen()) c->CloseCursor(true);
  }
}

std::string TZEFTARTable::IndexNameOfText() {
  if (!fieldsIndex_) return indexText_;
  if (indexText_.empty()) return {};
  // Fields: the definition that serves them, read from this cursor.
  if (!indexDefs_.Updated) ReadIndexDefs(*cursor_owned_);
  return indexDefs_.FindIndexForFields(indexText_).Name;
}

void TZEFTARTable::UpdateIndexDefs() {
  if (indexDefs_.Updated) return;
  TDBUse use(*this, dbfIndexList);
  TEngineLock lock(*this);
  // Declared after the database use and the lock, and so destroyed before them: the temporary
  // cursor is closed while both are still held. The other methods with a temporary cursor keep the
  // same order.
  TTemporaryCursor temp;
  TDataCursor* c = cursor_owned_.get();
  if (!c) {
    if (tableName_.empty()) RaiseDatabaseError(ComponentErrors::kMissingTableName);
    temp.cursor = MakeCursor(false, true);
    c = temp.cursor.get();
  }
  ReadIndexDefs(*c);
}

void TZEFTARTable::ReadIndexDefs(TDataCursor& c) {
  // The field definitions come first because the key fields below are translated from numbers to
  // names through them.
  InitFieldDefsFrom(c);
  indexDefs_.Clear();
  // The index count leaves out index 0, hence the <=: with a count of 2 the indexes 0, 1 and 2 are
  // visited.
  for (int n = 0; n <= c.GetIndexCount(); ++n) {
    // Index 0 of a table without a primary key of its own is internal.
    if (n == 0 && c.GetInternalPrimaryIndex()) continue;
    TIndexDescriptor d;
    c.GetIndexDescriptor(static_cast<uint8_t>(n), d);
    // Builds the ';' list in key order: if City is field 3 and Name is field 1, a key on 3 and 1
    // gives "City;Name". A number without a field definition adds nothing.
    std::string fields;
    for (int k = 0; k < std::min<int>(d.FieldCount(), 16); ++k) {
      for (int f = 0; f < FieldDefs().Count(); ++f) {
        if (FieldDefs()[f].FieldNo == d.FieldNumber(k)) {
          if (!fields.empty()) fields += ';';
          fields += FieldDefs()[f].Name;
        }
      }
    }
    unsigned options = 0;
    if (n == 0) options |= ixPrimary;
    if (d.Descending()) options |= ixDescending;
    if (d.CaseInsensitive()) options |= ixCaseInsensitive;
    if (d.Unique()) options |= ixUnique;
    indexDefs_.Add(d.Name(), fields, options);
  }
  indexDefs_.Updated = true;
}

void TZEFTARTable::InitFieldDefs() {
  // An open table answers from its own cursor; a closed one needs a database use and a temporary
  // shared cursor.
  if (cursor_owned_) {
    TEngineLock lock(*this);
    InitFieldDefsFrom(*cursor_owned_);
    return;
  }
  TDBUse use(*this, dbfFieldList);
  TEngineLock lock(*this);
  if (tableName_.empty()) RaiseDatabaseError(ComponentErrors::kMissingTableName);
  TTemporaryCursor temp;
  temp.cursor = MakeCursor(false, true);
  InitFieldDefsFrom(*temp.cursor);
}

void TZEFTARTable::InternalRefresh() {
  TEngineLock lock(*this);
  TZEFTARDataSet::InternalRefresh();
  if (lookupCursor_) lookupCursor_->Refresh();
}

// ---------------------------------------------------------------------------
// Index switching and the master range

void TZEFTARTable::SetIndex(const std::string& text, bool fieldsIndex) {
  // Comes before the comparison, so an edit in progress is dealt with even when the order turns
  // out to be the same.
  if (Active()) CheckBrowseMode();
  if (text == indexText_ && fieldsIndex == fieldsIndex_) return;
  if (Active()) {
    std::string name = text;
    if (fieldsIndex && !text.empty()) {
      UpdateIndexDefs();
      name = indexDefs_.FindIndexForFields(text).Name;
    }
    // The engine switches before the members below are changed: if it throws, IndexName and
    // IndexFieldNames still report the order that was set before.
    SwitchToIndex(name);
    // A range is made of values for the key fields of one index, so the master's range has to be
    // set again for the new one.
    CheckMasterRange();
  }
  indexText_ = text;
  fieldsIndex_ = fieldsIndex;
  if (Active()) Resync(0);
}

void TZEFTARTable::CheckMasterRange() {
  if (masterLink_.Active() && !masterLink_.Fields().empty()) {
    SetLinkRanges(masterLink_.Fields());
    ApplyRange();
  }
}

void TZEFTARTable::InitMasterRange() {
  if (!indexText_.empty() && !indexDefs_.Updated) UpdateIndexDefs();
  CheckMasterRange();
}

void TZEFTARTable::MasterChanged() {
  CheckBrowseMode();
  SetLinkRanges(masterLink_.Fields());
  // The dataset moves to the first record only if ApplyRange returns true; otherwise the position
  // is left alone.
  if (ApplyRange()) First();
}

void TZEFTARTable::MasterDisabled() {
  CheckBrowseMode();
  // The cursor is put on the dataset's current record before the range goes, so that the resync
  // starts from that record.
  UpdateCursorPos();
  if (CancelRange()) Resync(0);
}

void TZEFTARTable::DoOnNewRecord() {
  if (masterLink_.Active() && !masterLink_.Fields().empty()) {
    const auto& fields = masterLink_.Fields();
    // Pairs fields by position: the first master field fills the first index field, and so on. The
    // shorter list sets the limit, so three master fields over a two-field index fill two. This
    // puts a new detail record inside the master's range.
    for (size_t i = 0; i < fields.size() && static_cast<int>(i) < IndexFieldCount(); ++i)
      SetIndexField(static_cast<int>(i), fields[i]->Value());
  }
  TZEFTARDBDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------------------
// The second cursor for locate

int TZEFTARTable::FindIndexForLocate(const std::string& fields, bool caseInsensitive) {
  UpdateIndexDefs();
  auto usable = [&](const TIndexDefEntry& d) {
    // Descending and expression indexes are not used for locating.
    if (d.Options & (ixDescending | ixExpression)) return false;
    std::vector<TField*> list;
    GetFieldList(list, d.Fields);
    for (TField* f : list)
      if ((f->DataType() == ftString || f->DataType() == ftFixedChar) &&
          ((d.Options & ixCaseInsensitive) != 0) != caseInsensitive)
        return false;
    return true;
  };
  // An index on exactly these fields is preferred; the second loop settles for one that begins
  // with them.
  for (int i = 0; i < indexDefs_.Count(); ++i)
    if (usable(indexDefs_[i]) && !strcasecmp(indexDefs_[i].Fields.c_str(), fields.c_str())) return i;
  for (int i = 0; i < indexDefs_.Count(); ++i) {
    const TIndexDefEntry& d = indexDefs_[i];
    if (!usable(d) || d.Fields.size() < fields.size()) continue;
    if (strncasecmp(d.Fields.c_str(), fields.c_str(), fields.size()) != 0) continue;
    // The match must end at a field boundary: for "Name", "Name;City" qualifies but "NameExt" does
    // not. The length test above keeps the character read here inside the string.
    if (d.Fields.size() == fields.size() || d.Fields[fields.size()] == ';') return i;
  }
  return -1;
}

TDataCursor* TZEFTARTable::GetLookupCursor(const std::string& keyFields, bool caseInsensitive) {
  TEngineLock lock(*this);
  // The cursor is kept between calls and reused while both the key fields and the case handling
  // match; otherwise it is dropped and made anew.
  if (lookupCursor_ && !strcasecmp(keyFields.c_str(), lookupKeyFields_.c_str()) &&
      caseInsensitive == lookupCaseInsensitive_)
    return lookupCursor_.get();
  DestroyLookupCursor();
  // While a range is in force no new cursor is made, nor when no index suits the fields. The
  // result is then null, so callers need another way to search.
  if (!RangeInForce()) {
    int i = FindIndexForLocate(keyFields, caseInsensitive);
    if (i >= 0 && cursor_owned_) {
      // The other index is set on a clone, which leaves the order of the main cursor as it is.
      lookupCursor_ = cursor_owned_->CloneCursor();
      lookupCursor_->SetIndexName(indexDefs_[i].Name.substr(0, 255));
      lookupKeyFields_ = keyFields;
      lookupCaseInsensitive_ = caseInsensitive;
    }
  }
  return lookupCursor_.get();
}

void TZEFTARTable::DestroyLookupCursor() {
  TEngineLock lock(*this);
  if (lookupCursor_) {
    // The member is emptied before the close, and a failed close is ignored, since this cursor
    // only serves searches and can be made again. Clearing the key fields below goes with it.
    std::unique_ptr<TDataCursor> c = std::move(lookupCursor_);
    try {
      if (c->IsOpen()) c->CloseCursor(true);
    } catch (...) {
    }
  }
  lookupKeyFields_.clear();
}

int64_t TZEFTARTable::GetLastAutoIncValue() {
  if (cursor_owned_) {
    TEngineLock lock(*this);
    return cursor_owned_->GetLastAutoIncValue();
  }
  TDBUse use(*this, dbfExecute);
  TEngineLock lock(*this);
  TTemporaryCursor temp;
  temp.cursor = MakeCursor(false, false);
  return temp.cursor->GetLastAutoIncValue();
}

// ---------------------------------------------------------------------------
// Whole-table operations

void TZEFTARTable::OptimizeTable(const std::string& indexName, int option) {
  CheckInactive();
  TDBUse use(*this, dbfExecute);
  TEngineLock lock(*this);
  TTemporaryCursor temp;
  temp.cursor = MakeCursor(true, false);
  // The handler is tested at every call, so it may be assigned or removed while the work is
  // running.
  temp.cursor->SetOptimizeProgressCallback([this](TDataCursor&, uint16_t percent) {
    if (OnOptimizeProgress) OnOptimizeProgress(*this, percent);
  });
  temp.cursor->OptimizeTable(indexName.substr(0, 255), option != 0, false);
}

bool TZEFTARTable::RepairTable(bool forceIndexRebuild) {
  CheckInactive();
  TDBUse use(*this, dbfExecute);
  TEngineLock lock(*this);
  TTemporaryCursor temp;
  temp.cursor = MakeCursor(true, false);
  temp.cursor->SetSteppedProgressCallback([this](TDataCursor&, const std::string& step, uint16_t percent) {
    if (OnRepairProgress) OnRepairProgress(*this, step, percent);
  });
  temp.cursor->SetLogCallback([this](TDataCursor&, const std::string& line) {
    if (OnRepairLog) OnRepairLog(*this, line);
  });
  // The two flags tell the engine whether a progress and a log handler are set at the moment the
  // repair starts.
  return temp.cursor->RepairTable(false, false, static_cast<bool>(OnRepairProgress), static_cast<bool>(OnRepairLog),
                                  forceIndexRebuild);
}

void TZEFTARTable::DeleteTable() {
  CheckInactive();
  TDBUse use(*this, dbfExecute);
  TEngineLock lock(*this);
  TTemporaryCursor temp;
  temp.cursor = MakeCursor(true, false);
  temp.cursor->DeleteTable();
}

bool TZEFTARTable::Exists() {
  // An open table needs no look into the directory.
  if (Active()) return true;
  return ExistsInDirectory();
}

bool TZEFTARTable::ExistsInDirectory() {
  if (tableName_.empty()) return false;
  TDBUse use(*this, dbfExecute);
  TEngineLock lock(*this);
  // Without an open database the answer is false, not an error, unlike in MakeCursor.
  TDataDirectory* dir = Database() ? Database()->Handle() : nullptr;
  return dir && dir->TableExists(tableName_.substr(0, 255), inMemory_);
}

void TZEFTARTable::CreateTable() {
  CheckInactive();
  DoCreateTable();
}

void TZEFTARTable::DoCreateTable() {
  // Without definitions the structure comes from the component's data fields; other kinds, such as
  // calculated ones, have no column. The definitions added here stay in FieldDefs.
  if (FieldDefs().Count() == 0) {
    for (int i = 0; i < FieldCount(); ++i) {
      TField* f = Fields(i);
      if (f->FieldKind() != fkData) continue;
      FieldDefs().Add(f->FieldName(), f->DataType(), f->Size(), f->Required());
    }
  }
  // The arrays hold 1024 fields and 32 index slots (slot 32 is the text
  // index's): a longer definition is refused before anything is built.
  std::vector<TIndexDefEntry> defs;
  for (int i = 0; i < indexDefs_.Count(); ++i) defs.push_back(indexDefs_[i]);
  bool primaryFirst = false;
  // The primary index goes to slot 0 wherever it is listed.
  std::vector<TIndexDefEntry> ordered = IndexSlotOrder(defs, primaryFirst);
  int indexCount = static_cast<int>(defs.size());
  // The engine counts the primary index apart: three definitions with one primary give 2 secondary
  // indexes in slots 1 and 2, three without a primary give 3 in slots 1 to 3.
  int secondary = primaryFirst ? indexCount - 1 : indexCount;
  if (FieldDefs().Count() > 1024 || secondary > 31 || (primaryFirst && indexCount > 32))
    RaiseDatabaseError(ComponentErrors::kTooManyDefinitions, tableName_);

  TDBUse use(*this, dbfExecute);
  TEngineLock lock(*this);
  std::vector<TFieldDescriptor> fields(FieldDefs().Count());
  for (int i = 0; i < FieldDefs().Count(); ++i) {
    const TFieldDef& def = FieldDefs()[i];
    // Field numbers start at 1 and follow the order of the definitions; numberOf below uses the
    // same rule, so the index keys point to the right fields.
    DescribeField(def.Name, def.DataType, def.Size, def.Required, static_cast<uint16_t>(i + 1), fields[i]);
  }
  TIndexDefinitions indexes{};
  auto numberOf = [&](const std::string& name) -> uint16_t {
    int at = FieldDefs().IndexOf(name);
    if (at < 0) RaiseDatabaseError(DataSetMessages::kFieldNotFound, name);
    return static_cast<uint16_t>(at + 1);
  };
  int slot = primaryFirst ? 0 : 1;
  for (const TIndexDefEntry& def : ordered) DescribeIndex(def, indexes[slot++], numberOf);
  indexes[32].SetName("Sys Text");
  indexes[32].SetCompression(3);
  TTemporaryCursor temp;
  temp.cursor = MakeCursor(true, false);
  // MakeCursor has copied the table's ReadOnly setting, which must not apply to a cursor that is
  // to create files.
  temp.cursor->SetReadOnly(false);
  TCharSet none{};
  temp.cursor->CreateTable(0, 0, 0, 0, false, "", "", 512, std::span<TFieldDescriptor>(fields),
                           static_cast<uint8_t>(secondary), indexes, true, nullptr, none, none, false);
}

// ---------------------------------------------------------------------------
// Restructuring

void TZEFTARTable::LoadRestructureDefs() {
  InitFieldDefs();
  UpdateIndexDefs();
  restructureFields_.Clear();
  for (int i = 0; i < FieldDefs().Count(); ++i) {
    const TFieldDef& d = FieldDefs()[i];
    // Passing on the field's own number marks it as kept. An entry removed from the list
    // afterwards means a dropped field, and one added with 0 a new field.
    restructureFields_.Add(d.Name, d.DataType, d.Size, d.Required, d.FieldNo);
  }
  restructureIndexes_.Clear();
  for (int i = 0; i < indexDefs_.Count(); ++i)
    restructureIndexes_.Add(indexDefs_[i].Name, indexDefs_[i].Fields, indexDefs_[i].Options);
  restructureFields_.Updated = true;
  restructureIndexes_.Updated = true;
}

// Works in four steps: check the lists before touching the table, read the present structure and
// header settings, build new descriptors that reuse old ones where nothing changed, and hand
// everything to the engine. The first step raises without having opened a cursor.
void TZEFTARTable::RestructureTable(bool noBackup) {
  CheckInactive();
  if (tableName_.empty()) RaiseDatabaseError(ComponentErrors::kMissingTableName);
  const int fieldCount = restructureFields_.Count();
  if (fieldCount == 0) RaiseDatabaseError(ComponentErrors::kNoRestructureFields, tableName_);
  std::vector<TIndexDefEntry> defs;
  for (int i = 0; i < restructureIndexes_.Count(); ++i) defs.push_back(restructureIndexes_[i]);
  bool primaryFirst = false;
  std::vector<TIndexDefEntry> ordered = IndexSlotOrder(defs, primaryFirst);
  const int indexCount = static_cast<int>(defs.size());
  const int secondary = primaryFirst ? indexCount - 1 : indexCount;
  if (fieldCount > 1024 || secondary > 31 || (primaryFirst && indexCount > 32))
    RaiseDatabaseError(ComponentErrors::kTooManyDefinitions, tableName_);
  // IndexOf gives the first field of that name, so a repeated one is found at an earlier place
  // than its own: "Name" at 1 and "NAME" at 4 gives 1 for the second.
  for (int i = 0; i < fieldCount; ++i)
    if (restructureFields_.IndexOf(restructureFields_[i].Name) != i)
      RaiseDatabaseError(ComponentErrors::kDuplicateRestructureField, restructureFields_[i].Name);

  TDBUse use(*this, dbfExecute);
  TEngineLock lock(*this);
  TTemporaryCursor temp;
  // The table as it stands, read under an exclusive open: nobody changes it
  // between this reading and the restructure.
  temp.cursor = MakeCursor(true, true);
  TDataCursor& c = *temp.cursor;
  std::vector<TFieldDescriptor> old;
  // Field positions start at 1, so the field at position p ends up in old[p - 1].
  for (uint16_t p = 1; p <= c.FieldCount(); ++p) old.push_back(c.Field(p));
  std::vector<TIndexDescriptor> oldIndexes;
  for (int i = 0; i <= c.GetIndexCount(); ++i) {
    TIndexDescriptor d;
    c.GetIndexDescriptor(static_cast<uint8_t>(i), d);
    oldIndexes.push_back(d);
  }
  const bool oldInternalPrimary = c.GetInternalPrimaryIndex();
  TIndexDescriptor text;
  c.GetIndexDescriptor(32, text);
  // The engine is given the complete header again, so these settings have to be read while the
  // cursor is open and passed back unchanged below.
  const uint16_t languageId = c.GetLanguageID(), sortId = c.GetSortID();
  const uint16_t majorVersion = c.GetUserMajorVersion(), minorVersion = c.GetUserMinorVersion();
  const bool encrypted = c.GetEncrypted();
  const std::string password = c.GetPassword();
  const std::string description = c.GetDescription();
  const uint16_t blobBlockSize = c.GetBlobBlockSize();
  c.CloseCursor(true);

  // Fields that stay keep their numbers (the engine carries values by
  // them); new fields are numbered after the highest one.
  uint16_t next = 0;
  // With old numbers 1, 2 and 5 the first new field gets 6, so a new field cannot take the number,
  // and with it the values, of an old one.
  for (const TFieldDescriptor& d : old) next = std::max<uint16_t>(next, d.FieldNumber());
  std::vector<TFieldDescriptor> fields(fieldCount);
  std::vector<bool> taken(old.size() + 1, false);
  for (int i = 0; i < fieldCount; ++i) {
    const TRestructureFieldDef& def = restructureFields_[i];
    // FieldNo must be 0 or a position in the old table, and two fields cannot take over the same
    // old one. The range is tested first, which keeps the index into taken valid.
    if (def.FieldNo < 0 || def.FieldNo > static_cast<int>(old.size()) || (def.FieldNo > 0 && taken[def.FieldNo]))
      DatabaseError(ComponentErrors::kBadRestructureFieldNo, {def.Name, std::to_string(def.FieldNo)});
    uint8_t type = 0, subType = 0;
    EngineTypeOfFieldType(def.DataType, type, subType);
    if (type == 0) RaiseDatabaseError(DataSetMessages::kFieldTypeMismatch, def.Name);
    if (def.FieldNo == 0) {
      DescribeField(def.Name, def.DataType, def.Size, def.Required, ++next, fields[i]);
      continue;
    }
    taken[def.FieldNo] = true;
    // FieldNo is a position, while the engine goes by the number in the descriptor: with old
    // numbers 1, 2 and 5, FieldNo 3 picks old[2] and keeps number 5.
    const TFieldDescriptor& was = old[def.FieldNo - 1];
    TFieldDescriptor fresh;
    DescribeField(def.Name, def.DataType, def.Size, def.Required, was.FieldNumber(), fresh);
    // A text field widened from 20 to 30 differs in declared size and gets the fresh descriptor;
    // one that is just renamed or made required keeps the old descriptor with these two settings
    // replaced.
    if (fresh.DataType() == was.DataType() && fresh.SubType() == was.SubType() &&
        fresh.DeclaredSize() == was.DeclaredSize() && fresh.DeclaredDecimals() == was.DeclaredDecimals()) {
      // The same kind of field: it keeps its description, default and
      // bounds, and a rename alone changes no record.
      fields[i] = was;
      fields[i].SetName(def.Name.substr(0, 30));
      fields[i].SetRequired(def.Required);
    } else {
      fields[i] = fresh;
    }
  }

  auto numberOf = [&](const std::string& name) -> uint16_t {
    const int at = restructureFields_.IndexOf(name);
    if (at < 0) RaiseDatabaseError(DataSetMessages::kFieldNotFound, name);
    // Gives the field's number, not its place in the list, because kept fields may have been
    // reordered or have gaps in their numbers.
    return fields[at].FieldNumber();
  };
  TIndexDefinitions indexes{};
  int slot = primaryFirst ? 0 : 1;
  for (const TIndexDefEntry& def : ordered) {
    TIndexDescriptor& d = indexes[slot];
    DescribeIndex(def, d, numberOf);
    // An index whose keys stay as they are keeps its descriptor, so it is
    // not built again for nothing: the primary one compared with the
    // table's primary one, the others with the table's index of that name.
    const TIndexDescriptor* was = nullptr;
    if (slot == 0) {
      // An internal primary index is not one that a definition could have listed, so there is
      // nothing to compare with.
      if (!oldInternalPrimary && !oldIndexes.empty()) was = &oldIndexes[0];
    } else {
      for (size_t k = 1; k < oldIndexes.size() && !was; ++k)
        if (!strcasecmp(oldIndexes[k].Name().c_str(), d.Name().c_str())) was = &oldIndexes[k];
    }
    if (was) {
      bool same = was->FieldCount() == d.FieldCount() && was->Descending() == d.Descending() &&
                  was->CaseInsensitive() == d.CaseInsensitive() && was->Unique() == d.Unique();
      // The order of the key fields counts: a key on fields 1 and 2 is not the same as one on 2
      // and 1.
      for (int f = 0; same && f < d.FieldCount(); ++f) same = was->FieldNumber(f) == d.FieldNumber(f);
      if (same) {
        // The name is saved first because the next line overwrites the whole descriptor. A primary
        // index that is merely renamed thus keeps its keys under the new name.
        std::string name = d.Name();
        d = *was;
        d.SetName(name);
      }
    }
    ++slot;
  }
  indexes[32] = text;

  temp.cursor->SetRestructureProgressCallback([this](TDataCursor&, uint16_t percent) {
    if (OnRestructureProgress) OnRestructureProgress(*this, percent);
  });
  temp.cursor->SetDataLostCallback(
      [this](TDataCursor&, TDataLossCause cause, const std::string& context, bool& go, bool& stopAsking) {
        // Without a handler go and stopAsking stay as the engine passed them in.
        if (OnDataLost) OnDataLost(*this, cause, context, go, stopAsking);
      });
  TCharSet keep{};
  temp.cursor->RestructureTable(languageId, sortId, majorVersion, minorVersion, encrypted, password, description,
                                blobBlockSize,                                static_cast<uint16_t>(fieldCount), fields.data(), static_cast<uint8_t>(secondary),
                                indexes, true, -1, nullptr, keep, keep, noBackup,
                                static_cast<bool>(OnRestructureProgress), static_cast<bool>(OnDataLost));
  // Reached only if the engine did not throw: the cached definitions describe the old structure,
  // so the next use has to read them again.
  FieldDefs().Updated = false;
  indexDefs_.Updated = false;
}
