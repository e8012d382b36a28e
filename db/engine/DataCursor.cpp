// The cursor's life: creation, settings, open, clone, refresh, close and
// destruction; its callbacks, its copy of the field descriptors with the
// calculated columns, and change detection.
#include "db/engine/DataCursor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>

#include "db/base/EngineErrors.h"
#include "db/base/EngineUtils.h"
#include "db/engine/CursorBracket.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/TableDefinitionChecks.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExpressionParser.h"
#include "db/storage/IndexFile.h"
#include "db/storage/IndexTree.h"
#include "db/storage/Record.h"

// ---- Creation and destruction ----------------------------------------------

TDataCursor::TDataCursor(TDataDirectory* directory, bool serverCreated)
    : dataDirectory_(directory), openBlobs_(*this) {
  dataDirectory_->AddClient(this);
  textIndexParams_.StopWords.SetSorted(true);
  textIndexParams_.StopWords.Duplicates = TLanguageStringList::dupIgnore;
  remoteReadCount_ = 1;
  if (!IsRemote()) {
    TRecordsBitmap* bitmaps[3];
    RecordsBitmapPool().PopMany(bitmaps, 3);
    resultBitmap_.reset(bitmaps[0]);
    rangeBitmap_.reset(bitmaps[1]);
    activeBitmap_.reset(bitmaps[2]);
  } else {
    remotePosition_ = {};
    remoteKey_.fill(0);
    // The server must create the cursor's counterpart.
    if (!serverCreated) {
      try {
        RemoteCreateCursor();
      } catch (...) {
        dataDirectory_->RemoveClient(this);
        throw;
      }
    }
  }
}

TDataCursor::~TDataCursor() {
  // A destructor cannot pass a failure on; the table's own close releases
  // what this cursor held.
  try {
    CloseCursor(true);
  } catch (const std::exception&) {
  }
  // A remote cursor frees its server counterpart here, unless it is one of
  // the SQL engine's own tables.
  try {
    if (IsRemote() && !queryTable_ && !serverReleaseDeferred_) RemoteFreeCursor();
  } catch (const std::exception&) {
  }
  dataDirectory_->RemoveClient(this);
  TRecordsBitmap* bitmaps[] = {resultBitmap_.release(), rangeBitmap_.release(), activeBitmap_.release()};
  RecordsBitmapPool().PushMany(bitmaps, 3);
}

TExpressionParser& TDataCursor::Parser() {
  if (!parser_) parser_ = std::make_unique<TExpressionParser>(this);
  return *parser_;
}

TDataSession* TDataCursor::Session() const { return dataDirectory_->DataSession(); }

void TDataCursor::RaiseRemoteUnavailable() const { Session()->RaiseRemoteUnavailable(); }

// ---- Settings ----------------------------------------------------------------

void TDataCursor::SetTableName(const std::string& name) {
  CheckNotOpen();
  // The directory and the files add the extension.
  tableName_ = RemoveFileExt(name, TableFileExt::Data);
}

void TDataCursor::SetOpenOption(bool& option, bool value) {
  CheckNotOpen();
  option = value;
}

void TDataCursor::SetExclusive(bool value) { SetOpenOption(exclusive_, value); }

void TDataCursor::SetShareExclusive(bool value) { SetOpenOption(shareExclusive_, value); }

void TDataCursor::SetReadOnly(bool value) { SetOpenOption(readOnly_, value); }

void TDataCursor::SetInMemory(bool value) { SetOpenOption(inMemory_, value); }

void TDataCursor::SetTemporaryTable(bool value) { SetOpenOption(temporaryTable_, value); }

void TDataCursor::SetRecordNumberOrder(bool value) { SetOpenOption(recordNumberOrder_, value); }

void TDataCursor::SuppressAutoInc(bool value) {
  if (!hasAutoInc_ || value == autoIncSuppressed_) return;
  if (IsRemote()) RemoteSuppressAutoInc(value);
  autoIncSuppressed_ = value;
}

// ---- Queries and checks ----------------------------------------------------

bool TDataCursor::IsRecordNumberOrder() const {
  if (!position_) return recordNumberOrder_;
  const uint8_t index = position_->CurrentIndex();
  return index == IndexNumber::RecordOrder ||
         (index == IndexNumber::Primary && dataTable_ && dataTable_->IsPrimaryIndexInternal());
}

std::string TDataCursor::GetDatabaseName() const { return dataDirectory_->GetDatabaseName(); }

int TDataCursor::GetProgressStep() { return Session()->GetProgressStepPercent(); }

double TDataCursor::GetServerVersion() const { return double(Session()->ServerVersion()); }

void TDataCursor::RaiseCursorError(uint16_t code, const std::string& field, const std::string& index) const {
  RaiseEngineError(code, "", "", GetDatabaseName(), tableName_, field, index);
}

void TDataCursor::CheckExclusive() {
  if (!exclusive_) RaiseCursorError(ZEFTAR_NEEDEXCLACCESS);
}

void TDataCursor::CheckNotReadOnly() {
  if (readOnly_) RaiseCursorError(ZEFTAR_OSEACCES);
}

void TDataCursor::CheckNotOpen() const {
  if (isOpen_) RaiseCursorError(ZEFTAR_TABLEOPEN);
}

// ---- Callbacks ---------------------------------------------------------------

void TDataCursor::ClearCallbacks() {
  onPassword_ = nullptr;
  onSteppedProgress_ = nullptr;
  onLog_ = nullptr;
  onUpgradeSteppedProgress_ = nullptr;
  onUpgradeLog_ = nullptr;
  onIndexProgress_ = nullptr;
  onCopyProgress_ = nullptr;
  onOptimizeProgress_ = nullptr;
  onRestructureProgress_ = nullptr;
  onDataLost_ = nullptr;
  onImportProgress_ = nullptr;
  onExportProgress_ = nullptr;
}

bool TDataCursor::HasCallbacks() const {
  return onPassword_ || onSteppedProgress_ || onLog_ || onUpgradeSteppedProgress_ || onUpgradeLog_ ||
         onIndexProgress_ || onCopyProgress_ || onOptimizeProgress_ || onRestructureProgress_ || onDataLost_ ||
         onImportProgress_ || onExportProgress_;
}

bool TDataCursor::DoPassword() { return onPassword_ ? onPassword_(*this) : false; }

void TDataCursor::DoSteppedProgress(const std::string& step, uint16_t percentDone) {
  if (onSteppedProgress_) onSteppedProgress_(*this, step, percentDone);
}

void TDataCursor::DoLog(const std::string& text) {
  if (onLog_) onLog_(*this, text);
}

void TDataCursor::DoUpgradeProgress(const std::string& step, uint16_t percentDone) {
  if (onUpgradeSteppedProgress_) onUpgradeSteppedProgress_(*this, step, percentDone);
}

void TDataCursor::DoUpgradeLog(const std::string& text) {
  if (onUpgradeLog_) onUpgradeLog_(*this, text);
}

void TDataCursor::DoIndexProgress(int percentDone) {
  if (onIndexProgress_) onIndexProgress_(*this, uint16_t(percentDone));
}

void TDataCursor::DoCopyProgress(uint16_t percentDone) {
  if (onCopyProgress_) onCopyProgress_(*this, percentDone);
}

void TDataCursor::DoOptimizeProgress(uint16_t percentDone) {
  if (onOptimizeProgress_) onOptimizeProgress_(*this, percentDone);
}

void TDataCursor::DoRestructureProgress(uint16_t percentDone) {
  if (onRestructureProgress_) onRestructureProgress_(*this, percentDone);
}

void TDataCursor::DoDataLost(TDataLossCause cause, const std::string& contextInfo, bool& continueRestructure,
                             bool& stopAsking) {
  if (onDataLost_) onDataLost_(*this, cause, contextInfo, continueRestructure, stopAsking);
}

void TDataCursor::DoImportProgress(uint16_t percentDone) {
  if (onImportProgress_) onImportProgress_(*this, percentDone);
}

void TDataCursor::DoExportProgress(uint16_t percentDone) {
  if (onExportProgress_) onExportProgress_(*this, percentDone);
}

// ---- Open and close ----------------------------------------------------------

void TDataCursor::OpenCursor(bool serverOpened) {
  if (isOpen_) return;
  if (IsRemote()) return RemoteOpenCursor(serverOpened);
  OpenLocal();
}

namespace {

// The table's read lock held from the first bracket of a cursor's open to
// its end (TDataTable::HoldReadLock). Let go by Release, or on the way out
// of a failed open before the cursor closes the table.
class TOpenReadHold {
 public:
  // adopted: the table's open holds the lock for this cursor already.
  TOpenReadHold(TDataTable* table, bool adopted) : table_(table) {
    if (table_ && !adopted) table_->HoldReadLock();
  }
  ~TOpenReadHold() {
    if (!table_) return;
    try {
      table_->ReleaseReadHold();
    } catch (const EZEFTAREngineError&) {
      // The open's own failure is the one reported; the close that follows
      // releases every lock of the table.
    }
  }
  TOpenReadHold(const TOpenReadHold&) = delete;
  TOpenReadHold& operator=(const TOpenReadHold&) = delete;
  void Release() {
    TDataTable* table = table_;
    table_ = nullptr;
    if (table) table->ReleaseReadHold();
  }

 private:
  TDataTable* table_;
};

}  // namespace

void TDataCursor::OpenLocal() {
  fields_.clear();
  FieldLayoutChanged();
  TDataTable* table = nullptr;
  // Repair and restructuring read the headers as the files open, with no
  // check: they take no read lock at the open.
  const bool checked = !repairMode_ && !restructuring_;
  const int32_t result = dataDirectory_->OpenTable(tableName_, table, exclusive_, shareExclusive_, inMemory_,
                                                   temporaryTable_, queryTable_, recordNumberOrder_, checked);
  if (result < 0) RaiseCursorError(uint16_t(-result));
  dataTable_ = table;
  isOpen_ = true;
  try {
    // The header check and the first record read below are one read of the
    // table: the read lock taken for the check is held to the end of the
    // open, not let go and taken again (with the change counters read again)
    // a few microseconds later. A first open of the files took it before
    // reading their headers and hands it on here.
    TOpenReadHold hold(checked ? dataTable_ : nullptr, dataTable_->TakeOpenReadHold());
    if (dataTable_->ReadOnly()) readOnly_ = true;
    noLocking_ = dataTable_->NoLocking();
    if (noLocking_) readOnly_ = true;
    const bool reopenedSpare = dataTable_->TakeReopenedSpare();
    if (!repairMode_ && !restructuring_ && dataTable_->UseCount() == 1 && !reopenedSpare) ValidateTableHeaders();
    CheckPassword();

    TDataFile& data = dataTable_->DataFile().File();
    languageId_ = data.GetLanguageID();
    sortId_ = data.GetSortID();
    GetLanguageCharMap(languageId_, sortId_, charOrder_);
    fieldCount_ = data.GetFieldCount();
    recordBufferSize_ = data.GetRecordSize();
    SaveChangeCounts();
    LoadFieldDescriptors();

    recordObject_ = data.NewRecordObject();
    recordObject_->SetRecordSize(recordBufferSize_);
    CreateStorageObjects();
    keyPosition_ = 1;
    filtered_ = false;
    filteredRecordCount_ = 0;
    openBitmapRecords_ = openBitmapPeak_ = 0;
    currentRecordNumber_ = 0;
    textIndexParams_.StopWords.LanguageId = languageId_;
    textIndexParams_.StopWords.SortId = sortId_;

    if (!repairMode_) {
      // A page or record read here may take the read lock.
      TCursorBracketEnd endRead(*this, &TDataCursor::EndRead);
      // The session had the table open already, and what other sessions or
      // processes wrote since is looked at only when a lock is taken: a new
      // cursor looks now, so that it starts from the files as they are and
      // not from what the table cached before their commit.
      if (dataTable_->UseCount() > 1 && !exclusive_ && !noLocking_ && dataTable_->ReadLock()) SaveChangeCounts();
      if (dataTable_->IndexRecreated()) BuildDeletedIndex();
      SetIndexNumber(recordNumberOrder_ ? IndexNumber::RecordOrder : IndexNumber::Primary);
      if (IsRecordNumberOrder()) {
        filtered_ = true;
        navigator_->SetFiltered(true);
        CalcRangeBounds();
        if (!DeferOpenBitmaps()) {
          BuildFilterBitmaps();
          CountFilteredRecords();
        }
      }
      if (openUnread_ && IsRecordNumberOrder())
        SetToBeginUnread();
      else
        SetToBegin();
    }
    hold.Release();
  } catch (...) {
    CloseCursor(true);
    throw;
  }
}

void TDataCursor::SetToBeginUnread() {
  // The bitmap alone places the cursor in record-number order: no page or
  // record is read, so no read view is needed. Owed bitmaps hold record 1,
  // where the first entry and the step back before it leave the cursor.
  if (openBitmapRecords_ != 0) {
    SetCracks(true, false);
    currentRecordNumber_ = 1;
    keyPosition_ = 1;
  } else {
    GotoFirstEntry();
    SkipEntries(-1);
  }
  recordObject_->SetRecordNumber(0);
  recordObject_->Clear(false);
}

bool TDataCursor::DeferOpenBitmaps() {
  if (!deferOpenBitmaps_ || !openUnread_) return false;
  openBitmapPeak_ = 0;
  return OweBitmapsAgain();
}

bool TDataCursor::OweBitmapsAgain() {
  if (!filters_.empty() || RangeInUse() || buildingFilters_ || calculatingRange_) return false;
  // With deleted records the active bitmap is read from the deleted-records
  // index, which may have changed by the time it is asked for.
  const uint32_t count = GetPhysicalRecordCount();
  if (count == 0 || count > uint32_t(INT32_MAX) || ActiveRecordCount() != count) return false;
  openBitmapRecords_ = count;
  openBitmapPeak_ = std::max(openBitmapPeak_, count);
  filteredRecordCount_ = count;
  return true;
}

// BuildFilterBitmaps and CountFilteredRecords over a table of count records,
// none deleted, no range and no filter. A bitmap's buffer only grows: one
// owed for more records before keeps the buffer those bitmaps would have.
void TDataCursor::WriteOpenBitmaps() {
  const int32_t count = int32_t(openBitmapRecords_), peak = int32_t(openBitmapPeak_);
  openBitmapRecords_ = openBitmapPeak_ = 0;
  if (peak > count) {
    resultBitmap_->SetSize(peak);
    activeBitmap_->SetSize(peak);
    activeBitmap_->SetAll();
  }
  resultBitmap_->SetSize(count);
  rangeBitmap_->SetSize(0);
  activeBitmap_->SetSize(count);
  activeBitmap_->SetAll();
  resultBitmap_->Assign(*activeBitmap_);
}

void TDataCursor::ValidateTableHeaders() {
  // Another cursor of this session changed the table inside the running
  // transaction: the files do not show those changes yet, so there is
  // nothing to validate them against.
  if (dataTable_->IsInTransaction() && dataTable_->Changed()) return;
  const bool locked = dataTable_->ReadLock(), unused = locked;
  (void)unused;
  try {
    dataTable_->ValidateHeaders();
  } catch (...) {
    dataTable_->ReadUnlock();
    throw;
  }
  // Kept when the open holds it (TOpenReadHold).
  dataTable_->EndReadBracket();
}

void TDataCursor::CheckPassword() {
  TDataFile& data = dataTable_->DataFile().File();
  while (data.GetEncrypted()) {
    if (Session()->HasPassword(data.GetPassword())) return;
    // True: the owner added a password to the session, look again.
    if (!DoPassword()) RaiseCursorError(ZEFTAR_NOTSUFFTABLERIGHTS);
  }
}

void TDataCursor::CreateStorageObjects() {
  position_ = std::make_unique<TIndexPosition>(dataTable_->IndexFile().File(), *this);
  position_->SetCollation(languageId_, sortId_);
  navigator_ = std::make_unique<TIndexNavigator>(*position_, *this);
  tree_ = std::make_unique<TIndexTree>(*position_);
  indexManager_ = std::make_unique<TIndexManager>(*position_, *tree_, *navigator_, *this);
}

TTextIndex* TDataCursor::TextIndex() const {
  if (!position_) return nullptr;
  if (!textIndex_) {
    textIndex_ = std::make_unique<TTextIndex>(*position_, *tree_);
    // Parameters loaded or set before this first use are the ones it works with.
    if (textIndexParamsLoaded_) textIndex_->SetParams(textIndexParams_);
  }
  return textIndex_.get();
}

void TDataCursor::FreeStorageObjects() {
  textIndex_.reset();
  indexManager_.reset();
  tree_.reset();
  navigator_.reset();
  position_.reset();
}

void TDataCursor::CloseCursor(bool force) {
  if (!isOpen_) return;
  const bool remote = IsRemote();
  // A remote cursor (other than the SQL engine's own tables) tells the
  // server here; whatever that exchange answers, the close goes on.
  if (remote) RemoteCloseCursor();
  FreeAllBlobs(true, remote);
  FreeAllFilters();
  keptFilterBitmaps_.clear();
  filtered_ = false;
  // Parameters set for a new or restructured table are stored now; a failure
  // is passed on once the cursor is closed all the same.
  std::exception_ptr storeFailure;
  if (resultKeysWait_) {
    // A temporary table removed with this close never needs the keys; one
    // kept open (a spare, a clone's, a transaction's) gets them first.
    if (dataTable_ && dataTable_->TemporaryTable() && !dataTable_->KeptOpen() && dataTable_->UseCount() == 1 &&
        !dataTable_->IsInTransaction()) {
      DropWaitingResultKeys();
    } else {
      try {
        SettleResultKeys();
      } catch (...) {
        storeFailure = std::current_exception();
      }
      DropWaitingResultKeys();
    }
  }
  if (!remote) {
    try {
      StoreTextIndexParams();
    } catch (...) {
      storeFailure = std::current_exception();
    }
  }
  // The next table opened may have parameters of its own.
  textIndexParamsLoaded_ = false;
  if (!remote) {
    openBitmapRecords_ = openBitmapPeak_ = 0;
    for (TPooledRecordsBitmap* bitmap : {&resultBitmap_, &rangeBitmap_, &activeBitmap_})
      if (*bitmap) (*bitmap)->SetSize(0);
    for (TRecord* record : heldRecords_) dataTable_->DataFile().File().ReleaseRecord(record);
    heldRecords_.clear();
    if (recordObject_) dataTable_->DataFile().File().DisposeRecordObject(recordObject_);
    FreeStorageObjects();
    keyPosition_ = 0;
    currentRecordNumber_ = 0;
    filteredRecordCount_ = 0;
  }
  // What is left is released whatever the directory answers.
  TDataTable* table = dataTable_;
  dataTable_ = nullptr;
  languageId_ = sortId_ = 0;
  FreeFieldDescriptors();
  fieldCount_ = recordBufferSize_ = 0;
  hasValidityChecks_ = hasDefaults_ = hasCalculatedFields_ = hasAutoInc_ = false;
  FieldLayoutChanged();
  ClearCallbacks();
  isOpen_ = false;
  if (table) {
    const int32_t result = dataDirectory_->CloseTable(table, force, queryTable_, recordNumberOrder_);
    if (result < 0) RaiseCursorError(uint16_t(-result));
  }
  if (storeFailure) std::rethrow_exception(storeFailure);
}

// ---- Field descriptors -------------------------------------------------------

std::string_view TDataCursor::OriginDatabaseName() const {
  return Session()->ServerSide() ? std::string_view(dataDirectory_->DatabaseName())
                                 : std::string_view(dataDirectory_->DirectoryPath());
}

void TDataCursor::SetOrigin(TFieldDescriptor& f) const {
  f.SetOrigin(tableName_, f.NameView());
  f.SetOriginFieldNumber(f.FieldNumber());
  f.SetOriginDatabase(OriginDatabaseName());
}

void TDataCursor::LoadFieldDescriptors() {
  hasValidityChecks_ = hasDefaults_ = hasAutoInc_ = false;
  ownFieldList_ = false;
  TDataFile& data = dataTable_->DataFile().File();
  const uint16_t count = data.GetFieldCount();
  // Each descriptor copied once, straight from the file's.
  fields_.clear();
  fields_.reserve(count);
  calcExpressions_.clear();
  // The table's part of the origin and the origin database are the same for
  // every field: stored once here, and each table field's origin written
  // straight into its copy.
  std::optional<TFieldDescriptor::TTableOrigin> origin;
  if (!queryTable_) origin.emplace(TFieldDescriptor::TableOrigin(tableName_, OriginDatabaseName()));
  for (uint16_t position = 1; position <= count; ++position) {
    const TFieldDescriptor* stored = data.FieldDescriptorAt(position);
    TFieldDescriptor& f = !stored     ? fields_.emplace_back()
                          : origin   ? fields_.emplace_back(*stored, *origin)
                                     : fields_.emplace_back(*stored);
    // Handles name entries of this cursor's side table only.
    f.SetCalcExpressionHandle(0);
    if (f.IsAutoInc()) hasAutoInc_ = true;
    if (f.Required() || !f.MinValueView().empty() || !f.MaxValueView().empty()) hasValidityChecks_ = true;
    if (!f.DefaultValueView().empty()) hasDefaults_ = true;
    if (!queryTable_) {
      if (!stored) SetOrigin(f);
    } else if (!recordNumberOrder_) {
      f.SetOriginFieldNumber(f.FieldNumber());
    }
  }
  fieldCount_ = count;
  FieldLayoutChanged();
}

void TDataCursor::FreeFieldDescriptors() {
  fields_.clear();
  calcExpressions_.clear();
  FieldLayoutChanged();
}

void TDataCursor::LayOutCalculatedFields() {
  hasCalculatedFields_ = false;
  uint32_t size = dataTable_ ? dataTable_->DataFile().File().GetRecordSize() : RecordSlot::FirstField;
  for (const TFieldDescriptor& f : fields_)
    if (!f.Calculated() && !f.IsAutoInc()) size = std::max<uint32_t>(size, f.RecordOffset() + f.StoredSize());
  for (TFieldDescriptor& f : fields_) {
    if (!f.Calculated()) continue;
    hasCalculatedFields_ = true;
    // A null byte, then the value.
    if (size + f.PhysicalSize() + 1u > DataFileLimits::MaxRecordSize) RaiseCursorError(ZEFTAR_RECTOOBIG);
    f.SetRecordOffset(uint16_t(size));
    size += f.PhysicalSize() + 1u;
  }
  recordBufferSize_ = uint16_t(size);
  if (recordObject_) recordObject_->SetRecordSize(recordBufferSize_);
  FieldLayoutChanged();
}

void TDataCursor::SetFieldDescriptors(uint16_t count, const TFieldDescriptor* descriptors) {
  if (count > CursorLimits::MaxFields) RaiseCursorError(ZEFTAR_FLDLIMIT);
  std::vector<TFieldDescriptor> checked(descriptors, descriptors + count);
  // Stored fields keep the offsets they have in the table's records.
  TTableDefinitionChecks(GetDatabaseName(), tableName_, languageId_, sortId_)
      .ValidateFieldDefinitions(true, checked, false);
  fields_.assign(checked.begin(), checked.end());
  ownFieldList_ = true;
  calcExpressions_.clear();
  for (TFieldDescriptor& f : fields_) f.SetCalcExpressionHandle(0);
  fieldCount_ = count;
  LayOutCalculatedFields();
}

void TDataCursor::SetFieldOrigins() {
  LayOutCalculatedFields();
  for (TFieldDescriptor& f : fields_) SetOrigin(f);
}

void TDataCursor::SetCalculatedExpression(uint16_t fieldPosition, TExpressionTreePtr expression) {
  TFieldDescriptor& f = Field(fieldPosition);
  const uint32_t handle = f.CalcExpressionHandle();
  if (handle != 0 && handle <= calcExpressions_.size()) {
    calcExpressions_[handle - 1] = std::move(expression);
    return;
  }
  calcExpressions_.push_back(std::move(expression));
  f.SetCalcExpressionHandle(uint32_t(calcExpressions_.size()));
}

const TExpToken* TDataCursor::GetCalculatedExpression(uint16_t fieldPosition) const {
  const uint32_t handle = Field(fieldPosition).CalcExpressionHandle();
  if (handle == 0 || handle > calcExpressions_.size()) return nullptr;
  return calcExpressions_[handle - 1].get();
}

// ---- Change detection --------------------------------------------------------

void TDataCursor::SaveChangeCounts() {
  if (!dataTable_ || IsRemote()) return;
  SaveLocalChangeCounts();
}

void TDataCursor::SaveLocalChangeCounts() {
  dataChangeCount_ = dataTable_->GetDataChangeCount();
  indexChangeCount_ = dataTable_->GetIndexChangeCount();
  blobChangeCount_ = dataTable_->GetBlobChangeCount();
}

bool TDataCursor::TableChanged() {
  if (!dataTable_ || IsRemote()) return false;
  return LocalTableChanged();
}

bool TDataCursor::LocalTableChanged() const {
  // Nobody else can write the table.
  if ((exclusive_ && !shareExclusive_) || noLocking_ || !dataTable_) return false;
  return dataChangeCount_ != dataTable_->GetDataChangeCount() ||
         indexChangeCount_ != dataTable_->GetIndexChangeCount() ||
         blobChangeCount_ != dataTable_->GetBlobChangeCount();
}

void TDataCursor::RefreshIfChanged() {
  if (!TableChanged()) return;
  TBookmark bookmark{};
  GetBookmark(bookmark.data());
  ResyncIfChanged(true, bookmark.data());
}

void TDataCursor::CheckForChanges() {
  if (!isOpen_ || IsRemote()) return;
  if (Session()->StrictChangeDetection()) {
    BeginRead();
  } else if (LocalTableChanged()) {
    // RefreshIfChanged, the cursor known to be local.
    TBookmark bookmark{};
    GetBookmark(bookmark.data());
    ResyncIfChanged(true, bookmark.data());
  }
}

// ---- Clone and refresh -------------------------------------------------------

std::unique_ptr<TDataCursor> TDataCursor::CloneCursor() {
  // A closed cursor has no table to share: nothing to clone.
  if (!isOpen_) RaiseCursorError(ZEFTAR_OSEBADF);
  if (IsRemote()) return RemoteCloneCursor();
  // The clone shares the table and would not know of keys still waiting.
  SettleResultKeys();
  // Closed last, after a failed clone is freed.
  TCursorBracketEnd endRead(*this, &TDataCursor::EndRead);
  CheckForChanges();
  auto clone = std::make_unique<TDataCursor>(dataDirectory_, false);
  CopyOpenSettingsTo(*clone);
  clone->OpenCursor(false);
  clone->SetFieldDescriptors(fieldCount_, fields_.data());
  for (uint16_t n = 1; n <= fieldCount_; ++n)
    if (const TExpToken* expression = GetCalculatedExpression(n))
      clone->SetCalculatedExpression(n, TExpressionTreePtr(CopyExpressionTree(expression)));
  if (!IsRecordNumberOrder()) clone->SetIndexName(position_->IndexName());
  if (navigator_->RangeActive()) {
    clone->navigator_->SetRangeStartKey(navigator_->RangeStartKey());
    clone->navigator_->SetRangeEndKey(navigator_->RangeEndKey());
    clone->navigator_->ActivateRange();
    clone->UpdateRangeAndFilter();
  }
  CopyFiltersTo(*clone);
  clone->SetToCursor(*this);
  return clone;
}

void TDataCursor::RefreshUnplaced() {
  if (!isOpen_) return;
  if (IsRemote()) return RemoteRefresh();
  TCursorBracketEnd endRead(*this, &TDataCursor::EndRead);
  if (BeginRead()) return;
  UpdateRangeAndFilter();
}

void TDataCursor::Refresh() {
  if (!isOpen_) return;
  if (IsRemote()) return RemoteRefresh();
  TCursorBracketEnd endRead(*this, &TDataCursor::EndRead);
  if (BeginRead()) return;
  TBookmark bookmark{};
  GetBookmark(bookmark.data());
  UpdateRangeAndFilter();
  // Back to the record, or the nearest following one when it is gone.
  SetToBookmark(bookmark.data(), true, true);
}
