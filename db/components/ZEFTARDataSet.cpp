/*
 * Carries the generic dataset's navigation, field, filter, search and range operations over to an
 * engine cursor. Opening creates cursor_, sizes the record buffers from it, binds the fields and
 * then adds ranges and filters; closing lets go of all that before the handle is destroyed. Field
 * access goes through GetActiveRecordBuffer, which picks a record image by the dataset's state, so
 * filters, searches and key editing set a temporary state and point a shared buffer at their
 * image. Methods holding TEngineLock call others that take it again, so the same thread must be
 * able to lock repeatedly.
 */
#include "db/components/ZEFTARDataSet.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/components/ZEFTARBlobStream.h"
#include "db/components/ZEFTARSession.h"
#include "db/engine/DataCursor.h"
#include "db/engine/Filter.h"
#include "db/base/NumberConversions.h"
#include "db/expr/ExpressionTree.h"

namespace {

// Whole block buffer never larger than this, whatever the requested count.
constexpr uint64_t kMaxBlockBytes = 4u << 20;
// The block of a request for "as many as possible".
constexpr uint64_t kUnboundedBlockBytes = 65536;

// Copied byte by byte because the number can lie at any offset: in a record buffer it follows the
// record and the calculated fields, whose sizes need not be multiples of four.
int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void WriteInt32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// Used by LocateRecord to refuse values longer than their field. The partial-key branch there is
// narrower and takes ftString alone.
bool IsStringType(TFieldType t) { return t == ftString || t == ftFixedChar || t == ftWideString; }

}  // namespace

// The subtype decides only for types 1, 3, 6 and 7: (3, 22) gives ftMemo, while (3, 0) falls to
// ftBlob. A type without a counterpart gives ftUnknown, and InitFieldDefsFrom then leaves the
// column out of the definitions.
TFieldType FieldTypeOfEngineType(uint8_t type, uint8_t subType) {
  switch (type) {
    case 1: return subType == 31 ? ftFixedChar : ftString;
    case 2: return ftDate;
    case 3:
      switch (subType) {
        case 22: return ftMemo;
        case 24: return ftFmtMemo;
        case 26: return ftGraphic;
        case 28: return ftTypedBinary;
        default: return ftBlob;
      }
    case 4: return ftBoolean;
    case 5: return ftSmallint;
    case 6: return subType == 29 ? ftAutoInc : ftInteger;
    case 7: return subType == 21 ? ftCurrency : ftFloat;
    case 8: return ftBCD;
    case 9: return ftBytes;
    case 10: return ftTime;
    case 11: return ftDateTime;
    case 12: return ftWord;
    case 13: return ftInteger;
    case 15: return ftVarBytes;
    // Two engine types meet in one field type here, as 6 and 13 do in ftInteger, so the way back
    // through EngineTypeOfFieldType yields 18 and 6 whatever the column was.
    case 18: case 19: return ftLargeint;
    case 20: return ftADT;
    case 21: return ftArray;
    case 22: return ftReference;
    case 23: return ftDataSet;
    default: return ftUnknown;
  }
}

// Not an exact inverse of FieldTypeOfEngineType: ftGuid and ftWideString both become type 1 and
// would be read back as ftString. Type 0 tells the caller that the field type has no engine
// counterpart.
void EngineTypeOfFieldType(TFieldType f, uint8_t& type, uint8_t& subType) {
  // Cleared first, so that the cases which set just the type leave a defined subtype behind.
  subType = 0;
  switch (f) {
    case ftString: case ftGuid: type = 1; break;
    case ftFixedChar: type = 1; subType = 31; break;
    case ftWideString: type = 1; subType = 32; break;
    case ftSmallint: type = 5; break;
    case ftInteger: type = 6; break;
    case ftAutoInc: type = 6; subType = 29; break;
    case ftWord: type = 12; break;
    case ftBoolean: type = 4; break;
    case ftFloat: type = 7; break;
    case ftCurrency: type = 7; subType = 21; break;
    case ftBCD: type = 8; break;
    case ftDate: type = 2; break;
    case ftTime: type = 10; break;
    case ftDateTime: type = 11; break;
    case ftBytes: type = 9; break;
    case ftVarBytes: type = 15; break;
    // These kinds share type 3 with subtype 0, so the distinction between them is lost and a
    // column made from one reads back as ftBlob.
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftOraBlob: case ftOraClob: type = 3; break;
    case ftMemo: type = 3; subType = 22; break;
    case ftGraphic: type = 3; subType = 26; break;
    case ftFmtMemo: type = 3; subType = 24; break;
    case ftTypedBinary: type = 3; subType = 28; break;
    case ftCursor: type = 17; break;
    case ftLargeint: type = 18; break;
    case ftADT: type = 20; break;
    case ftArray: type = 21; break;
    case ftReference: type = 22; break;
    case ftDataSet: type = 23; break;
    default: type = 0; break;
  }
}

TZEFTARDataSet::TZEFTARDataSet(TComponent* owner) : TDataSet(owner) {}

// Takes the session's lock when the dataset has a session, otherwise the lock shared by the
// engine. The session is looked up once, here, and remembered for the release.
TZEFTARDataSet::TEngineLock::TEngineLock(const TZEFTARDataSet& ds) : session_(ds.LockSession()) {
  if (session_) session_->Lock();
  else EngineAccessLock().lock();
}

// Releases by the remembered session_, not by a new lookup, so the lock given back is the one
// taken even if the dataset's session was changed in between.
TZEFTARDataSet::TEngineLock::~TEngineLock() {
  if (session_) session_->Unlock();
  else EngineAccessLock().unlock();
}

TZEFTARDataSet::~TZEFTARDataSet() = default;

// ---------------------------------------------------------------------------
// Opening and closing

void TZEFTARDataSet::OpenCursor(bool infoQuery) {
  // Held from creating the handle to the end of the base class's open, so that the cursor is not
  // used under this lock by another thread while it is half set up.
  TEngineLock lock(*this);
  // A query for definitions alone makes no handle here. InternalInitFieldDefs allows for that by
  // testing cursor_.
  if (!infoQuery) {
    cursor_ = CreateHandle();
    if (!cursor_) RaiseDatabaseError(ComponentErrors::kCreateHandle);
  }
  // Comes after the handle exists, because InternalOpen uses cursor_ without testing it.
  TDataSet::OpenCursor(infoQuery);
}

// The base class closes first, while the cursor is still there. If that throws, the handle is
// destroyed and the pointer cleared all the same before the exception goes on, so the dataset
// never keeps a cursor after a failed close.
void TZEFTARDataSet::CloseCursor() {
  TEngineLock lock(*this);
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    DestroyHandle();
    cursor_ = nullptr;
    throw;
  }
  DestroyHandle();
  cursor_ = nullptr;
}

// Does nothing at this level. A class whose CreateHandle makes a cursor it owns releases it in its
// override, while cursor_ still points to it; CloseCursor clears the pointer directly afterwards.
void TZEFTARDataSet::DestroyHandle() {}

// Lays out a record buffer as stored record, calculated fields, eight bytes of information,
// bookmark. With a record of 100 bytes, 20 of calculated fields and a bookmark of 12, the
// information starts at 120, the bookmark at 128 and the buffer is 140 long. With readSizes the
// record and bookmark sizes are fetched anew, which is needed after a change of index.
void TZEFTARDataSet::ComputeLayout(bool readSizes) {
  if (readSizes && cursor_) {
    recordSize_ = cursor_->RecordBufferSize();
    bookmarkSize_ = cursor_->GetKeyLength();
  }
  infoOffset_ = recordSize_ + CalcFieldsSize();
  // The first four of the eight bytes hold the record's position and the fifth its bookmark flag.
  bookmarkOffset_ = infoOffset_ + 8;
  bufferSize_ = bookmarkOffset_ + bookmarkSize_;
}

// Needs cursor_ to be set. The steps build on each other: sizes, then definitions, then fields
// made from them and bound, then the layout, then the buffers cut to that layout, and last the
// range and filters on the positioned cursor.
void TZEFTARDataSet::InternalOpen() {
  recordSize_ = cursor_->RecordBufferSize();
  bookmarkSize_ = cursor_->GetKeyLength();
  canModify_ = !cursor_->ReadOnly();
  FieldDefs().Updated = false;
  InternalInitFieldDefs();
  GetIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  // Bounds the engine checks at post are checked as the value is written.
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields(i);
    // Calculated fields have no column in the cursor, so there is no descriptor to ask for.
    if (f->FieldNo() < 1 || f->FieldNo() > cursor_->FieldCount()) continue;
    TFieldDescriptor d;
    cursor_->GetFieldDescriptor(static_cast<uint16_t>(f->FieldNo()), d);
    double lo = 0, hi = 0;
    char* end = nullptr;
    std::string mn = d.MinValue(), mx = d.MaxValue();
    bool numeric = f->DataType() == ftSmallint || f->DataType() == ftInteger || f->DataType() == ftWord ||
                   f->DataType() == ftFloat || f->DataType() == ftCurrency || f->DataType() == ftLargeint;
    // Both bounds must be given; a column with just a minimum or just a maximum gets no range here
    // and is left to the engine's own check.
    if (numeric && !mn.empty() && !mx.empty()) {
      lo = std::strtod(mn.c_str(), &end);
      // The whole text must have been read as a number. "1" and "99" set the range 1 to 99, but
      // "10x" leaves end on the x and no range is set.
      bool ok = end && *end == 0;
      hi = std::strtod(mx.c_str(), &end);
      if (ok && end && *end == 0 && lo <= hi) f->SetRange(lo, hi);
    }
  }
  UpdateDisplayLabels();
  UpdateFieldOrigins();
  // Waits until the fields are bound, since the layout includes the room for calculated fields.
  // False, because the cursor's two sizes were read at the top.
  ComputeLayout(false);
  oldValueBuffer_.assign(bufferSize_, 0);
  AllocKeyBuffers();
  cursor_->SetRemoteReadCount(static_cast<uint32_t>(readAheadCount_));
  cursor_->SetToBegin();
  InitMasterRange();
  // Both filters are attached to the cursor even when filtering is off, and are merely activated
  // when it is on. SetFiltered can therefore switch them without building them again.
  if (!filterText_.empty()) exprFilter_ = AddExpressionFilter(filterText_, filterOptions_);
  if (onFilterRecord_) callbackFilter_ = AddCallbackFilter();
  if (filtered_) ActivateFilters();
}

// Gives up what InternalOpen set up but leaves the cursor alone; CloseCursor destroys that
// afterwards. The index values go back to zero, so a closed dataset matches no index.
void TZEFTARDataSet::InternalClose() {
  // The cursor frees its filters when it closes.
  exprFilter_ = nullptr;
  callbackFilter_ = nullptr;
  FreeKeyBuffers();
  oldValueBuffer_.clear();
  blockBuffer_.clear();
  // With the size at zero BlockReadNext returns before it looks at the buffer just emptied.
  blockReadSize_ = 0;
  modifiedBlobs_.clear();
  // The fields are unbound while they still exist; default ones are destroyed after that, whereas
  // fields the program made itself stay.
  BindFields(false);
  if (DefaultFields()) DestroyDefaultFields();
  indexFieldCount_ = 0;
  indexCaseInsensitive_ = false;
  canModify_ = false;
  keyLength_ = 0;
}

// Rebuilds the definitions from the cursor's columns. Skipped columns leave gaps in the numbering:
// if column 2 of three is internal, the definitions carry field numbers 1 and 3, because FieldNo
// must remain the engine's own number for later reads.
void TZEFTARDataSet::InitFieldDefsFrom(TDataCursor& cursor) {
  FieldDefs().Clear();
  for (uint16_t n = 1; n <= cursor.FieldCount(); ++n) {
    TFieldDescriptor d;
    cursor.GetFieldDescriptor(n, d);
    if (d.Internal()) continue;
    TFieldType type = FieldTypeOfEngineType(d.DataType(), d.SubType());
    if (type == ftUnknown) continue;
    std::string name = d.Name();
    // Definition names must be unique, while a query may return the same name twice. Three columns
    // named ID become ID, ID_1 and ID_2; a candidate already in use is passed over.
    if (FieldDefs().IndexOf(name) >= 0) {
      for (int k = 1;; ++k) {
        std::string candidate = name + "_" + std::to_string(k);
        if (FieldDefs().IndexOf(candidate) < 0) {
          name = candidate;
          break;
        }
      }
    }
    // For text and byte types the size is the declared length, for BCD the number of decimals;
    // other types keep 0.
    int size = 0;
    if (type == ftString || type == ftFixedChar || type == ftBytes || type == ftVarBytes) size = d.DeclaredSize();
    else if (type == ftBCD) size = d.DeclaredDecimals();
    TFieldDef& def = FieldDefs().Add(name, type, size, d.Required());
    def.FieldNo = n;
    if (type == ftBCD) def.Precision = 32;
  }
  FieldDefs().Updated = true;
}

void TZEFTARDataSet::InternalInitFieldDefs() {
  if (cursor_) InitFieldDefsFrom(*cursor_);
}

// Switching it on relabels an open dataset at once. Switching it off just stops further updates;
// labels already set stay as they are.
void TZEFTARDataSet::SetAutoDisplayLabels(bool value) {
  autoDisplayLabels_ = value;
  UpdateDisplayLabels();
}

void TZEFTARDataSet::UpdateDisplayLabels() {
  if (!cursor_ || !autoDisplayLabels_) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields(i);
    if (f->Calculated() || f->FieldNo() < 1) continue;
    TFieldDescriptor d;
    cursor_->GetFieldDescriptor(static_cast<uint16_t>(f->FieldNo()), d);
    // A column without a description keeps the label its field already has.
    if (!d.Description().empty()) f->SetDisplayLabel(d.Description());
  }
}

// Unlike the labels, the origin is written even when the descriptor's is empty, so a field does
// not keep one from an earlier cursor.
void TZEFTARDataSet::UpdateFieldOrigins() {
  if (!cursor_) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField* f = Fields(i);
    if (f->Calculated() || f->FieldNo() < 1) continue;
    TFieldDescriptor d;
    cursor_->GetFieldDescriptor(static_cast<uint16_t>(f->FieldNo()), d);
    f->SetOrigin(d.Origin());
  }
}

// ---------------------------------------------------------------------------
// Buffers and records

TRecordBuffer TZEFTARDataSet::AllocRecordBuffer() { return new uint8_t[bufferSize_](); }

// The caller's pointer is cleared as well, which makes a second call harmless.
void TZEFTARDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

// The calculated area starts right after the stored record, so neither the record nor the position
// and bookmark behind it are touched.
void TZEFTARDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + recordSize_, 0, CalcFieldsSize());
}

TBookmarkFlag TZEFTARDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return static_cast<TBookmarkFlag>(buffer[infoOffset_ + 4]);
}

void TZEFTARDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[infoOffset_ + 4] = static_cast<uint8_t>(flag);
}

// The caller's buffer must have room for bookmarkSize_ bytes, a size that changes with the index.
void TZEFTARDataSet::GetBookmarkData(TRecordBuffer buffer, uint8_t* data) {
  std::memcpy(data, buffer + bookmarkOffset_, bookmarkSize_);
}

void TZEFTARDataSet::SetBookmarkData(TRecordBuffer buffer, const uint8_t* data) {
  std::memcpy(buffer + bookmarkOffset_, data, bookmarkSize_);
}

// -1 stands for no position yet. GetRecord replaces it with the real one when a record is read
// into the buffer.
void TZEFTARDataSet::InitRecord(TRecordBuffer buffer) {
  TDataSet::InitRecord(buffer);
  WriteInt32(buffer + infoOffset_, -1);
}

// Turns exceptions into a code and a message, so that a caller can treat the end of the table as a
// normal result and hand real errors to CheckError with their text. Exceptions other than the
// engine's own become ZEFTAR_OSUNKNOWN.
uint16_t TZEFTARDataSet::FetchCode(const std::function<uint16_t()>& fetch, std::string& message) {
  try {
    return fetch();
  } catch (const EZEFTAREngineError& e) {
    message = e.what();
    return e.ErrorCode();
  } catch (const std::exception& e) {
    message = e.what();
    return ZEFTAR_OSUNKNOWN;
  }
}

// Reads a record and completes the buffer around it. Reaching either end is a result, not an
// error; other failures raise when doCheck is set and otherwise come back as grError, as does a
// missing cursor.
TGetResult TZEFTARDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  TEngineLock lock(*this);
  if (!cursor_) return grError;
  std::string message;
  uint16_t code = FetchCode(
      [&]() -> uint16_t {
        switch (mode) {
          case gmCurrent: return cursor_->GetCurRecord(buffer, false);
          case gmNext: return cursor_->GetNextRecord(buffer);
          default: return cursor_->GetPriorRecord(buffer);
        }
      },
      message);
  // The flag, position, calculated fields and bookmark are written just after a successful read,
  // because they describe the record the cursor now stands on.
  if (code == 0) {
    SetBookmarkFlag(buffer, bfCurrent);
    WriteInt32(buffer + infoOffset_, static_cast<int32_t>(cursor_->GetRecordPosition()));
    GetCalcFields(buffer);
    // Stored with the row so that InternalSetToRecord can bring the cursor back to it later.
    cursor_->GetBookmark(buffer + bookmarkOffset_);
    return grOK;
  }
  if (code == ZEFTAR_BOF) return grBOF;
  if (code == ZEFTAR_EOF) return grEOF;
  if (doCheck) cursor_->CheckError(code, message);
  return grError;
}

namespace {

// The cursor reads as many records ahead as the dataset has buffers while
// they are filled, and its default again afterwards.
class TReadAheadScope {
 public:
  // The old count is saved in the initialiser, before the body changes it. At least 1 is asked
  // for, since a negative count would turn into a huge unsigned one.
  TReadAheadScope(TDataCursor& cursor, int count) : cursor_(cursor), saved_(cursor.RemoteReadCount()) {
    cursor.SetRemoteReadCount(static_cast<uint32_t>(std::max(count, 1)));
  }
  // Runs also when the fetch throws, so the larger or smaller count does not outlast the filling
  // of the buffers.
  ~TReadAheadScope() { cursor_.SetRemoteReadCount(saved_); }
  TReadAheadScope(const TReadAheadScope&) = delete;
  TReadAheadScope& operator=(const TReadAheadScope&) = delete;

 private:
  TDataCursor& cursor_;
  uint32_t saved_;
};

}  // namespace

// The lock is held over the whole run of fetches, and GetRecord takes it again inside for each
// one. Without a cursor no records are reported.
int TZEFTARDataSet::GetNextRecords() {
  TEngineLock lock(*this);
  if (!cursor_) return 0;
  TReadAheadScope readAhead(*cursor_, BufferCount());
  return TDataSet::GetNextRecords();
}

int TZEFTARDataSet::GetPriorRecords() {
  TEngineLock lock(*this);
  if (!cursor_) return 0;
  TReadAheadScope readAhead(*cursor_, BufferCount());
  return TDataSet::GetPriorRecords();
}

// Remembered while the dataset is closed too, and given to the cursor by InternalOpen. Zero and
// negative counts become 1.
void TZEFTARDataSet::SetReadAheadCount(int count) {
  TEngineLock lock(*this);
  readAheadCount_ = std::max(count, 1);
  if (cursor_) cursor_->SetRemoteReadCount(static_cast<uint32_t>(readAheadCount_));
}

// Copies without converting; the direction flag is ignored. The result is cut to fit and always
// ends in a null that is not counted: "abcdefg" into 5 bytes gives "abcd" and returns 4. A null
// source gives an empty text.
int TZEFTARDataSet::Translate(const char* source, char* dest, size_t destSize, bool) {
  if (!dest || destSize == 0) return 0;
  size_t length = source ? strnlen(source, destSize - 1) : 0;
  // memmove: a text translated in place stays whole.
  if (length) std::memmove(dest, source, length);
  dest[length] = '\0';
  return static_cast<int>(length);
}

std::string TZEFTARDataSet::Translate(const std::string& source, bool toOem) {
  // The text up to its first null, as the buffer form sees it.
  std::string dest(source.size() + 1, '\0');
  int n = Translate(source.c_str(), dest.data(), dest.size(), toOem);
  dest.resize(static_cast<size_t>(n));
  return dest;
}

// Places the cursor before the first record, so that the next forward fetch returns the first one.
// InternalLast is the mirror image for fetching backwards.
void TZEFTARDataSet::InternalFirst() {
  TEngineLock lock(*this);
  cursor_->SetToBegin();
}
void TZEFTARDataSet::InternalLast() {
  TEngineLock lock(*this);
  cursor_->SetToEnd();
}
void TZEFTARDataSet::InternalInitRecord(TRecordBuffer buffer) {
  TEngineLock lock(*this);
  cursor_->InitRecord(buffer);
}
// The flag asking for an append is ignored; the record goes through AppendRecord either way.
void TZEFTARDataSet::InternalAddRecord(TRecordBuffer buffer, bool) {
  TEngineLock lock(*this);
  cursor_->AppendRecord(buffer);
}

void TZEFTARDataSet::InternalDelete() {
  TEngineLock lock(*this);
  cursor_->DeleteRecord(ActiveBuffer());
}

void TZEFTARDataSet::InternalGotoBookmark(const uint8_t* bookmark) {
  TEngineLock lock(*this);
  cursor_->SetToBookmark(bookmark, false, false);
}

// Relies on the bookmark kept in the buffer, so the buffer must have been filled by GetRecord or
// given a bookmark through SetBookmarkData.
void TZEFTARDataSet::InternalSetToRecord(TRecordBuffer buffer) { InternalGotoBookmark(buffer + bookmarkOffset_); }

void TZEFTARDataSet::InternalRefresh() {
  TEngineLock lock(*this);
  cursor_->Refresh();
}

// Reads the record again before editing, so that the edit starts from what the table holds now and
// not from what was buffered earlier.
void TZEFTARDataSet::InternalEdit() {
  TEngineLock lock(*this);
  std::string message;
  modifiedBlobs_.clear();
  uint16_t code = FetchCode([&] { return cursor_->GetCurRecord(ActiveBuffer(), true); }, message);
  // Keeps the fresh image for OldValue. Only the stored record is copied, which is enough because
  // GetFieldData gives no calculated fields in the dsOldValue state.
  std::memcpy(oldValueBuffer_.data(), ActiveBuffer(), recordSize_);
  cursor_->CheckError(code, message);
}

// The base class goes first, so an exception from it stops the post before the engine is asked to
// change anything.
void TZEFTARDataSet::InternalPost() {
  TEngineLock lock(*this);
  TDataSet::InternalPost();
  if (State() == dsEdit) cursor_->ModifyRecord(ActiveBuffer(), true);
  else cursor_->AppendRecord(ActiveBuffer());
  // Reached just when the engine accepted the record. After a failed post the edit goes on, and
  // GetBlobFieldData must still know which BLOBs are open.
  modifiedBlobs_.clear();
}

void TZEFTARDataSet::InternalCancel() {
  TEngineLock lock(*this);
  modifiedBlobs_.clear();
  // Only an edit has an existing record to cancel; an insert has stored nothing yet.
  if (State() == dsEdit) cursor_->CancelRecord();
  // From version 31100 on, the BLOBs of this one record are freed; below that, the call that
  // covers the cursor's BLOBs as a whole is used.
  if (cursor_->GetServerVersion() >= 31100) cursor_->FreeRecordBlobs(ActiveBuffer());
  else cursor_->FreeAllBlobs(true, false);
}

// Notes the current record before the insert moves away from it; DoOnNewRecord reads it back. An
// empty bookmark means that nothing is to be copied.
void TZEFTARDataSet::InsertStarting() { copySource_ = CopyOnAppend ? Bookmark() : TBookmarkData(); }

// Fills a new record, by CopyOnAppend from the record noted in InsertStarting. If that record can
// no longer be read or cloned, the insert goes on without a copy.
void TZEFTARDataSet::DoOnNewRecord() {
  TEngineLock lock(*this);
  modifiedBlobs_.clear();
  TRecordBuffer buffer = ActiveBuffer();
  bool copied = false;
  if (CopyOnAppend && buffer && !copySource_.empty()) {
    // The record the user was on, read again: the copy (with copies of its
    // BLOBs) is taken of the cursor's record.
    cursor_->SetToBookmark(copySource_.data(), false, false);
    // The cursor was moved away from the place the record buffers assume, so they must be told
    // before anything relies on it.
    CursorPosChanged();
    std::vector<uint8_t> scratch(recordSize_, 0);
    if (cursor_->GetCurRecord(scratch.data(), false) == 0 && cursor_->CloneCurRecord(buffer) == 0) {
      // For a copied record the old values are the copied ones; otherwise they are those of a
      // cleared record, set below.
      std::memcpy(oldValueBuffer_.data(), buffer, recordSize_);
      GetCalcFields(buffer);
      copied = true;
    }
  }
  if (!copied && cursor_) cursor_->ClearRecordBuffer(oldValueBuffer_.data());
  // The bookmark serves one insert. Left in place, it could be used again by a later one.
  copySource_.clear();
  // Last, so that values set by the OnNewRecord event win over copied ones.
  TDataSet::DoOnNewRecord();
}

int TZEFTARDataSet::RecordCount() {
  TEngineLock lock(*this);
  CheckActive();
  return cursor_ ? static_cast<int>(cursor_->GetRecordCount()) : 0;
}

// Takes the position stored in the buffer by GetRecord, without asking the engine. An empty
// dataset gives 0, and a record being inserted gives the -1 that InitRecord wrote.
int TZEFTARDataSet::RecNo() {
  CheckActive();
  TRecordBuffer b = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (!b || (BufferedRecordCount() == 0 && State() != dsInsert)) return 0;
  return ReadInt32(b + infoOffset_);
}

void TZEFTARDataSet::SetRecNo(int n) {
  TEngineLock lock(*this);
  CheckBrowseMode();
  // Asking for the current number does nothing and fires no scroll events.
  if (n == RecNo()) return;
  DoBeforeScroll();
  cursor_->SetToRecNo(static_cast<uint32_t>(std::max(n, 0)));
  // Without rmExact, so the dataset may settle on a nearby record if the number asked for does not
  // exist.
  Resync(rmCenter);
  DoAfterScroll();
}

// The test really moves the cursor to the bookmark, which is why the buffers are told that its
// place changed. A bookmark of another length, such as one taken under an index with another key
// length, is refused beforehand.
bool TZEFTARDataSet::BookmarkValid(const TBookmarkData& bookmark) {
  TEngineLock lock(*this);
  if (!cursor_ || bookmark.size() != bookmarkSize_) return false;
  CursorPosChanged();
  return cursor_->SetToBookmark(bookmark.data(), false, false);
}

// Brings the engine's result down to -1, 0 or 1. A missing or empty bookmark sorts after a real
// one, two missing ones are equal, and without a cursor the answer is 0.
int TZEFTARDataSet::CompareBookmarks(const TBookmarkData* a, const TBookmarkData* b) {
  TEngineLock lock(*this);
  bool ha = a && !a->empty(), hb = b && !b->empty();
  if (!cursor_) return 0;
  if (ha && hb) {
    int c = cursor_->CompareBookmarks(a->data(), b->data());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (ha) return -1;
  if (hb) return 1;
  return 0;
}

bool TZEFTARDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  TEngineLock lock(*this);
  if (!cursor_ || IsEmpty() || !ActiveBuffer() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  // The cursor may stand on another buffered row, so it is first put on the active one. A failed
  // read then gives false instead of an exception.
  UpdateCursorPos();
  std::string message;
  return FetchCode([&] { return cursor_->GetCurRecord(buffer, false); }, message) == 0;
}

// Tells whether record positions can serve as row numbers. They cannot under an active filter,
// where a position in the index is not a position among the visible records, nor for a query
// result in record number order.
bool TZEFTARDataSet::IsSequenced() {
  TEngineLock lock(*this);
  return cursor_ && !cursor_->Filtered() && !(cursor_->QueryTable() && cursor_->IsRecordNumberOrder());
}

void TZEFTARDataSet::FlushCursorBuffers() {
  TEngineLock lock(*this);
  CheckActive();
  if (!cursor_) return;
  // The engine's own buffers are written only for an exclusive cursor outside a transaction; the
  // operating system's buffers are flushed in both cases.
  if (cursor_->Exclusive() && !cursor_->InTransaction()) cursor_->FlushBuffers(true, false, true, true, true);
  cursor_->FlushOSBuffers();
}

// ---------------------------------------------------------------------------
// Block reads

void TZEFTARDataSet::SetBlockReadSize(int n) {
  // Zero or less ends block reading and returns to browsing. A positive count works only from the
  // browse state; in another state the call returns without changing anything.
  TEngineLock lock(*this);
  if (n == blockReadSize_) return;
  if (n <= 0) {
    blockReadSize_ = 0;
    blockBuffer_.clear();
    blockCapacity_ = blockCount_ = blockPosition_ = 0;
    if (State() == dsBlockRead) SetTempState(dsBrowse);
    return;
  }
  CheckActive();
  if (State() != dsBrowse || recordSize_ == 0) return;
  // Counted in 64 bits and capped: a large count of large records must not
  // wrap into a small buffer that the block read then runs past.
  uint64_t bytes = n == std::numeric_limits<int>::max()
                       ? kUnboundedBlockBytes
                       : static_cast<uint64_t>(recordSize_) * static_cast<uint64_t>(n);
  // For records of 1,000 bytes, a request for 100,000 is cut to 4,194,304 bytes and so to 4,194
  // records, and the largest int gives 65,536 / 1,000 = 65. The inner max lets a record larger
  // than the limit still have a block of one.
  bytes = std::min(bytes, std::max<uint64_t>(kMaxBlockBytes, recordSize_));
  blockCapacity_ = std::max<size_t>(1, static_cast<size_t>(bytes / recordSize_));
  blockBuffer_.assign(blockCapacity_ * recordSize_, 0);
  UpdateCursorPos();
  // The first block starts at the current record.
  if (!IsEmpty()) cursor_->GetPriorRecord(nullptr);
  blockReadSize_ = n;
  // Makes the block look full and used up, which sends the BlockReadNext below straight to reading
  // the first real block.
  blockCount_ = blockPosition_ = blockCapacity_;
  SetTempState(dsBlockRead);
  BlockReadNext();
}

// Steps within the block and reads another when it is used up. With room for 65 records and 100 to
// read, the blocks hold 65 and 35, and the call after the last record returns false.
bool TZEFTARDataSet::BlockReadNext() {
  TEngineLock lock(*this);
  if (blockReadSize_ <= 0 || blockCapacity_ == 0) return false;
  if (blockPosition_ + 1 < blockCount_) {
    ++blockPosition_;
  } else {
    // A block that was not filled was the last one, so the engine is not asked again.
    if (blockCount_ < blockCapacity_) return false;
    uint32_t count = static_cast<uint32_t>(blockCapacity_);
    std::string message;
    // count goes in as the room available and comes back as the number of records read. The end of
    // the table is accepted here because a last, shorter block may come with it.
    uint16_t code = FetchCode([&] { return cursor_->ReadRecordBlock(count, blockBuffer_.data()); }, message);
    if (code != 0 && code != ZEFTAR_EOF) cursor_->CheckError(code, message);
    blockCount_ = std::min<size_t>(count, blockCapacity_);
    blockPosition_ = 0;
    if (blockCount_ == 0) return false;
  }
  // Field reads now see the next image in the block, so whoever shows the fields has to be told.
  DataEvent(deDataSetScroll, 0);
  return true;
}

// ---------------------------------------------------------------------------
// Field access

TRecordBuffer TZEFTARDataSet::GetActiveRecordBuffer() const {
  // Field reads and writes find their record here, so changing the state is what redirects them.
  // Null means there is no record: GetFieldData then reports a null value and SetFieldData raises.
  switch (State()) {
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit: case dsInsert: case dsNewValue: return ActiveBuffer();
    case dsSetKey:
      // A key buffer is a header followed by a full record image; fields see just the record part.
      return keyBuffers_[currentKeyBuffer_].empty()
                 ? nullptr
                 : const_cast<uint8_t*>(keyBuffers_[currentKeyBuffer_].data()) + kKeyHeaderSize;
    case dsCalcFields: return CalcBuffer();
    case dsFilter: return filterBuffer_;
    case dsOldValue: return oldValueBuffer_.empty() ? nullptr : const_cast<uint8_t*>(oldValueBuffer_.data());
    case dsBlockRead:
      // Records lie end to end in the block: with 100 bytes each, position 3 starts at byte 300.
      return blockPosition_ < blockCount_ ? const_cast<uint8_t*>(blockBuffer_.data()) + recordSize_ * blockPosition_
                                          : nullptr;
    default: return nullptr;
  }
}

// Returns false for a null value. The buffer may itself be null when the caller merely wants to
// know whether there is a value; otherwise it must hold the field's DataSize.
bool TZEFTARDataSet::GetFieldData(const TField& field, void* buffer) {
  TEngineLock lock(*this);
  if (field.FieldNo() < 1) {
    // The filter, key and block images are bare records: no calculated area.
    TDataSetState s = State();
    if (s == dsFilter || s == dsSetKey || s == dsBlockRead || s == dsOldValue) return false;
    return TDataSet::GetFieldData(field, buffer);
  }
  TRecordBuffer rec = GetActiveRecordBuffer();
  if (!rec || !cursor_) return false;
  bool isNull = true;
  // The engine writes the field's physical size, never more than 255 bytes.
  std::array<uint8_t, 512> value{};
  cursor_->GetField(static_cast<uint16_t>(field.FieldNo()), rec, isNull, buffer ? value.data() : nullptr);
  // Cut to the field's own size, as the caller's buffer may be smaller than the local one.
  if (buffer && !isNull) std::memcpy(buffer, value.data(), std::min(field.DataSize(), value.size()));
  return !isNull;
}

// Checks state and permissions, writes the value into the image chosen by the state, then lets
// OnValidate judge it. A null buffer stores a null value.
void TZEFTARDataSet::SetFieldData(TField& field, const void* buffer) {
  TEngineLock lock(*this);
  TDataSetState s = State();
  if (!(s == dsEdit || s == dsInsert || s == dsSetKey || s == dsCalcFields || s == dsFilter || s == dsNewValue ||
        s == dsInternalCalc))
    RaiseDatabaseError(ComponentErrors::kNotEditMode);
  // In a search key only columns of the index make sense. When no index columns are known, any
  // stored field is let through.
  if (s == dsSetKey && (field.FieldNo() < 0 || (indexFieldCount_ > 0 && !IsIndexField(field))))
    RaiseDatabaseError(ComponentErrors::kFieldNotInIndex, field.DisplayName());
  if (field.FieldNo() < 1) {
    TDataSet::SetFieldData(field, buffer);
    return;
  }
  // Calculated fields have returned above, so what arrives here is a stored field, and those may
  // not change while calculated ones are being worked out.
  if (s == dsCalcFields) RaiseDatabaseError(ComponentErrors::kNotEditMode);
  // Search keys and filter images are not table records, so a read-only field may be filled in
  // there; LocateRecord depends on this.
  if (field.ReadOnly() && s != dsSetKey && s != dsFilter)
    RaiseDatabaseError(ComponentErrors::kFieldCannotBeModified, field.DisplayName());
  TRecordBuffer rec = GetActiveRecordBuffer();
  if (!rec) RaiseDatabaseError(ComponentErrors::kNotEditMode);
  // The record as it was, so that a value OnValidate refuses leaves no trace.
  std::vector<uint8_t> before(rec, rec + recordSize_);
  if (field.FieldKind() != fkInternalCalc && cursor_) {
    // The engine reads the field's physical size: hand it a buffer that long.
    std::array<uint8_t, 512> value{};
    if (buffer) std::memcpy(value.data(), buffer, std::min(field.DataSize(), value.size()));
    cursor_->PutField(static_cast<uint16_t>(field.FieldNo()), rec, buffer ? value.data() : nullptr);
  }
  try {
    // Called with the new value already in the record, so the handler sees it when it reads the
    // field.
    if (field.OnValidate) field.OnValidate(field);
  } catch (...) {
    std::memcpy(rec, before.data(), recordSize_);
    throw;
  }
  DataEventFromField(field);
}

// Returns the BLOB's length, and the caller must go by that and not by data.size(): for 1,000
// bytes a vector that is too small grows to 1,250, so that repeated reads reallocate less often.
size_t TZEFTARDataSet::GetBlobFieldData(int fieldNumber, std::vector<uint8_t>& data, const TField* field) {
  TEngineLock lock(*this);
  TRecordBuffer rec = GetActiveRecordBuffer();
  if (!rec || !cursor_) return 0;
  uint32_t size = 0;
  uint16_t fn = static_cast<uint16_t>(fieldNumber);
  std::string name = field ? field->Name() : std::string();
  // A BLOB changed during the current edit is already open and holds unsaved content. It is read
  // as it is and left open; opening and freeing it here would interfere with that edit.
  bool alreadyOpen = modifiedBlobs_.count(fieldNumber) != 0 && (State() == dsEdit || State() == dsInsert);
  if (alreadyOpen) {
    uint16_t code = cursor_->GetBlobSize(fn, rec, size);
    if (code) cursor_->CheckFieldError(code, name);
  } else {
    uint16_t code = cursor_->OpenBlob(fn, rec, 1, false, false, size);
    if (code) {
      // During a block read a BLOB that cannot be opened counts as empty instead of raising.
      if (blockReadSize_ <= 0) cursor_->CheckFieldError(code, name);
      return 0;
    }
  }
  uint16_t code = 0;
  if (size > 0) {
    if (data.size() < size) data.resize(size + size / 4);
    uint32_t read = 0;
    code = cursor_->GetBlob(fn, rec, 0, data.data(), size, read);
    if (code == ZEFTAR_ENDOFBLOB) code = 0;
  }
  // Freed after every open, also of an empty BLOB: browsing records with
  // empty memos must not pile up open BLOBs.
  if (!alreadyOpen) cursor_->FreeBlob(fn, rec, false);
  if (code) cursor_->CheckFieldError(code, name);
  return size;
}

// An empty BLOB and a null one both give false, and bytes then keeps what it held.
bool TZEFTARDataSet::ReadBlobField(const TField& field, std::string& bytes) {
  std::vector<uint8_t> data;
  size_t n = GetBlobFieldData(field.FieldNo(), data, &field);
  if (n == 0) return false;
  bytes.assign(reinterpret_cast<const char*>(data.data()), n);
  return true;
}

void TZEFTARDataSet::WriteBlobField(TField& field, const std::string& bytes) {
  TEngineLock lock(*this);
  // Declared after the lock, so the stream is destroyed, and with it finished, while the lock is
  // still held.
  auto stream = CreateBlobStream(field, bmWrite);
  stream->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::unique_ptr<TZEFTARBlobStream> TZEFTARDataSet::CreateBlobStream(TField& field, TBlobStreamMode mode) {
  return std::make_unique<TZEFTARBlobStream>(field, mode);
}

// ---------------------------------------------------------------------------
// Rows for grids: a clone of the cursor read by position.

class TZEFTARRowReader : public TDataSetRowReader {
 public:
  // The reader moves a cursor of its own, so the dataset's place is not disturbed. Both functions
  // that create one hold the engine lock around this constructor.
  explicit TZEFTARRowReader(TZEFTARDataSet& ds, const std::string* indexName = nullptr) : ds_(ds) {
    clone_ = ds.cursor_->CloneCursor();
    if (indexName) {
      // Unknown names raise here, before the reader exists.
      clone_->SetIndexName(indexName->substr(0, 255));
      // With another index the dataset's row number says nothing about this reader's order, so
      // RowOfCurrent has to search.
      ownOrder_ = true;
    }
    // The same layout as the dataset's own record buffers, because GetCalcFields writes behind the
    // stored record by the dataset's offsets.
    record_.assign(ds.recordSize_ + ds.CalcFieldsSize() + 8 + ds.bookmarkSize_, 0);
    row_ = record_.data();
  }
  // The clone is released under the dataset's lock, so the dataset must outlive the reader.
  ~TZEFTARRowReader() override {
    TZEFTARDataSet::TEngineLock lock(ds_);
    clone_.reset();
  }
  int RowCount() override {
    TZEFTARDataSet::TEngineLock lock(ds_);
    return static_cast<int>(clone_->GetRecordCount());
  }
  // Reads the row counted from 0 into record_. False means there is no such row or it could not be
  // read.
  bool ReadRow(int row) override {
    TZEFTARDataSet::TEngineLock lock(ds_);
    // Rows read in turn (a view read from top to bottom, a sort reading
    // every row) step to the next record instead of counting to the place
    // again from the top of the index.
    const int last = lastRow_;
    // Unknown until the read succeeds: after a failure halfway the clone may stand anywhere, and
    // the next call must not step on from there.
    lastRow_ = -1;
    if (row < 0) return false;
    // Row 0 is excluded because an unknown place, -1, would otherwise look like the row before it.
    if (row >= 1 && row == last + 1) {
      if (clone_->GetNextRecord(record_.data()) != 0) return false;
    } else if (clone_->Filtered()) {
      // A filtered cursor's place in its index is not its place among the
      // records the filter lets through: count to the row from the nearest
      // place known (the row read last, the first or the last).
      const int count = static_cast<int>(clone_->GetRecordCount());
      if (row >= count) return false;
      int at = last;
      // With 1,000 rows and the clone on 400, row 390 is reached by 10 steps back. Row 5 would be
      // 395 steps away but is near the top, so it is counted from there.
      if (last < 0 || std::abs(row - last) > std::min(row, count - 1 - row)) {
        // -1 is the place before the first row and count the place after the last, so the loops
        // below need no special case for either end.
        at = row <= count - 1 - row ? -1 : count;
        if (at < 0) clone_->SetToBegin();
        else clone_->SetToEnd();
      }
      for (; at < row; ++at)
        if (clone_->GetNextRecord(record_.data()) != 0) return false;
      for (; at > row; --at)
        if (clone_->GetPriorRecord(record_.data()) != 0) return false;
      // No step was taken when the same row is asked for again, so its record is read where the
      // clone stands.
      if (last == row && clone_->GetCurRecord(record_.data(), false) != 0) return false;
    } else {
      // Rows count from 0, the engine's record positions from 1.
      if (!clone_->SetToRecNo(static_cast<uint32_t>(row) + 1)) return false;
      if (clone_->GetCurRecord(record_.data(), false) != 0) return false;
    }
    lastRow_ = row;
    // Calculated fields of this row, computed the same way as the dataset's.
    ds_.GetCalcFields(record_.data());
    return true;
  }
  // Calls visit for consecutive rows and returns how many were stepped over. The lock is held
  // during the visits, and FieldData and FieldValue read the row being visited.
  int ReadRows(int first, int count, const std::function<void(int)>& visit) override {
    if (first < 0 || count <= 0) return 0;
    TZEFTARDataSet::TEngineLock lock(ds_);
    // The batch steps on from the row before the first: from the start, from
    // the row read last, or from that row found as ReadRow finds it.
    const int last = lastRow_;
    if (first == 0) {
      lastRow_ = -1;
      clone_->SetToBegin();
    } else if (first != last + 1 && !ReadRow(first - 1)) {
      return 0;
    }
    // The place is unknown while the visits run, so an exception from one leaves no wrong row
    // number behind.
    lastRow_ = -1;
    const uint16_t size = clone_->RecordBufferSize();
    // Without calculated fields of the dataset the row is read where the
    // engine hands it over; with them it is copied for them to be made.
    const bool inPlace = ds_.CalcFieldsSize() == 0 && size <= ds_.recordSize_;
    struct TBack {
      TZEFTARRowReader& reader;
      // Points row_ back at the reader's own copy also when a visit throws, since the engine's
      // image is used only for the length of a visit.
      ~TBack() { reader.row_ = reader.record_.data(); }
    } back{*this};
    const uint32_t steps =
        clone_->VisitNextRecords(static_cast<uint32_t>(count), [&](uint32_t step, const uint8_t* buffer) {
          // A step without an image is not shown to the caller but still counts, so later row
          // numbers stay right.
          if (!buffer) return;
          if (inPlace) {
            row_ = buffer;
          } else {
            std::memcpy(record_.data(), buffer, std::min<size_t>(size, record_.size()));
            ds_.GetCalcFields(record_.data());
          }
          visit(first + static_cast<int>(step));
        });
    // The clone stands on the last row stepped onto: ReadRow goes on from it.
    if (steps > 0) lastRow_ = first + static_cast<int>(steps) - 1;
    return static_cast<int>(steps);
  }
  // Gives the raw image of a value; false stands for null and also for BLOB fields, which are not
  // read this way.
  bool FieldData(const TField& field, uint8_t* buffer) override {
    if (field.IsBlob()) return false;
    if (field.FieldNo() < 1) {
      // A calculated field: its image after its null flag, in the copy.
      TakeRow();
      const uint8_t* p = record_.data() + ds_.recordSize_ + field.Offset();
      // The first byte of a calculated field tells whether it has a value; the value itself
      // follows.
      if (!p[0]) return false;
      std::memset(buffer, 0, kFieldDataBytes);
      std::memcpy(buffer, p + 1, std::min(field.DataSize(), kFieldDataBytes));
      return true;
    }
    // A direct read for fields of this dataset below 512 bytes. Others take the base class's way.
    if (const size_t size = field.DataSize(); field.DataSet() == &ds_ && ds_.cursor_ && size > 0 && size < 512) {
      std::memset(buffer, 0, size);
      bool isNull = true;
      ds_.cursor_->GetField(static_cast<uint16_t>(field.FieldNo()), row_, isNull, buffer);
      return !isNull;
    }
    return TDataSetRowReader::FieldData(field, buffer);
  }
  TVariant FieldValue(const TField& field) override {
    if (field.IsBlob()) return {};
    TVariant v;
    if (const size_t size = field.DataSize(); field.FieldNo() >= 1 && field.DataSet() == &ds_ && ds_.cursor_ &&
                                              size > 0 && size < 512) {
      // A stored field of this dataset: what field.Value() gives on the
      // record (GetFieldData's image: the field's bytes over zeros), read
      // straight from it. The image is read no further than the field's
      // size, so only that much is cleared first.
      std::array<uint8_t, 512> image;
      std::memset(image.data(), 0, size);
      bool isNull = true;
      ds_.cursor_->GetField(static_cast<uint16_t>(field.FieldNo()), row_, isNull, image.data());
      if (isNull) return TVariant::Null();
      return field.ValueOfImage(image.data());
    }
    TakeRow();
    TRecordBuffer saved = ds_.filterBuffer_;
    if (field.FieldNo() < 1) {
      const uint8_t* p = record_.data() + ds_.recordSize_ + field.Offset();
      // A calculated field without a value gives an empty variant.
      if (p[0]) v = field.ValueOfImage(p + 1);
      return v;
    }
    // Remaining fields are read through the dataset itself: in the dsFilter state it takes its
    // record from filterBuffer_, which is lent this row and put back afterwards, also on an
    // exception.
    ds_.filterBuffer_ = record_.data();
    try {
      TDataSet::TTempState temp(ds_, dsFilter);
      v = field.Value();
    } catch (...) {
      ds_.filterBuffer_ = saved;
      throw;
    }
    ds_.filterBuffer_ = saved;
    return v;
  }
  int RowOfCurrent() override {
    if (ds_.IsEmpty()) return -1;
    if (!ownOrder_) return ds_.RecNo() - 1;
    // The dataset's record found in this reader's index: by its key, then
    // among equal keys by its record number.
    TZEFTARDataSet::TEngineLock lock(ds_);
    ds_.UpdateCursorPos();
    // The search below moves the clone, so the row it stood on no longer holds.
    lastRow_ = -1;
    const uint32_t wanted = ds_.cursor_->GetCurrentRecordNumber();
    if (wanted == 0 || clone_->SetToCursor(*ds_.cursor_) != 0) return -1;
    // Setting the clone by key may land on another record with the same key. Stepping on finds the
    // right one, or reaches the end and gives -1.
    while (clone_->GetCurrentRecordNumber() != wanted)
      if (clone_->GetNextRecord(nullptr) != 0) return -1;
    return static_cast<int>(clone_->GetRecordPosition()) - 1;
  }

 private:
  // The row read in place made the copy the dataset's reads look at.
  void TakeRow() {
    if (row_ == record_.data()) return;
    std::memcpy(record_.data(), row_, std::min<size_t>(clone_->RecordBufferSize(), record_.size()));
    row_ = record_.data();
  }

  TZEFTARDataSet& ds_;
  bool ownOrder_ = false;
  std::unique_ptr<TDataCursor> clone_;
  std::vector<uint8_t> record_;
  // The row the fields are read from: record_, or while ReadRows hands a
  // row on, the engine's image of it.
  const uint8_t* row_ = nullptr;
  int lastRow_ = -1;  // the row the clone stands on, -1 when unknown
};

std::unique_ptr<TDataSetRowReader> TZEFTARDataSet::CreateRowReader() {
  TEngineLock lock(*this);
  if (!cursor_) return nullptr;
  return std::make_unique<TZEFTARRowReader>(*this);
}

// A name the engine does not know raises from here; a closed dataset gives null.
std::unique_ptr<TDataSetRowReader> TZEFTARDataSet::CreateIndexRowReader(const std::string& indexName) {
  TEngineLock lock(*this);
  if (!cursor_) return nullptr;
  return std::make_unique<TZEFTARRowReader>(*this, &indexName);
}

// ---------------------------------------------------------------------------
// Filters

TFilter* TZEFTARDataSet::AddExpressionFilter(const std::string& text, unsigned options) {
  // The filter is attached but has no effect until it is activated. A text the engine cannot parse
  // raises here, before the caller has given up its old filter.
  return cursor_->AddFilter(nullptr, text.c_str(), nullptr, false, nullptr, false, true, true,
                            (options & foCaseInsensitive) != 0, (options & foNoPartialCompare) != 0);
}

TFilter* TZEFTARDataSet::AddCallbackFilter() {
  // The dataset passes itself as the data pointer, which FilterCallback casts back.
  return cursor_->AddFilter(this, nullptr, nullptr, false, &TZEFTARDataSet::FilterCallback, true, true, true,
                            false, false);
}

// Called by the engine for a record under test. The handler's field reads are led to that record
// by the dsFilter state and filterBuffer_. The old pointer is restored because a filter can run
// inside another use of that buffer. A record is accepted unless the handler says otherwise.
bool TZEFTARDataSet::FilterCallback(void* data, TDataCursor&, const uint8_t* buffer, uint32_t) {
  auto* ds = static_cast<TZEFTARDataSet*>(data);
  bool accept = true;
  TRecordBuffer saved = ds->filterBuffer_;
  ds->filterBuffer_ = const_cast<uint8_t*>(buffer);
  try {
    TTempState temp(*ds, dsFilter);
    if (ds->onFilterRecord_) ds->onFilterRecord_(*ds, accept);
  } catch (...) {
    ds->filterBuffer_ = saved;
    throw;
  }
  ds->filterBuffer_ = saved;
  return accept;
}

// Takes a replacement that has already been made, or null to remove the filter. If filtering is
// on, the visible records change, so the buffers are told and the lookup cursor is discarded to be
// made anew; if it is off, exchanging the handle is enough.
void TZEFTARDataSet::ReplaceFilter(TFilter*& handle, TFilter* replacement) {
  TEngineLock lock(*this);
  if (filtered_) {
    CursorPosChanged();
    DestroyLookupCursor();
    if (handle) cursor_->DropFilter(handle);
    handle = replacement;
    if (handle) cursor_->ActivateFilter(handle);
  } else {
    if (handle) cursor_->DropFilter(handle);
    handle = replacement;
  }
}

void TZEFTARDataSet::ActivateFilters() {
  TEngineLock lock(*this);
  if (exprFilter_) cursor_->ActivateFilter(exprFilter_);
  if (callbackFilter_) cursor_->ActivateFilter(callbackFilter_);
}

void TZEFTARDataSet::DeactivateFilters() {
  TEngineLock lock(*this);
  if (callbackFilter_) cursor_->DeactivateFilter(callbackFilter_);
  if (exprFilter_) cursor_->DeactivateFilter(exprFilter_);
}

// While the dataset is closed the text and options are just stored, and InternalOpen builds the
// filter from them. While it is open, the fields take the new values after the engine has accepted
// the filter, so they keep describing the one in use.
void TZEFTARDataSet::CommonFilterSetter(const std::string& text, unsigned options) {
  TEngineLock lock(*this);
  if (Active()) {
    CheckBrowseMode();
    if (text != filterText_ || options != filterOptions_) {
      // A bad text fails in the engine here and the old filter stays.
      TFilter* replacement = text.empty() ? nullptr : AddExpressionFilter(text, options);
      ReplaceFilter(exprFilter_, replacement);
    }
  }
  filterText_ = text;
  filterOptions_ = options;
  // The current record may not pass the new filter, so the dataset goes back to the top.
  if (Active() && filtered_) First();
}

void TZEFTARDataSet::SetFilterText(const std::string& text) { CommonFilterSetter(text, filterOptions_); }
void TZEFTARDataSet::SetFilterOptions(unsigned options) { CommonFilterSetter(filterText_, options); }

void TZEFTARDataSet::SetFiltered(bool value) {
  TEngineLock lock(*this);
  if (!Active()) {
    filtered_ = value;
    return;
  }
  CheckBrowseMode();
  if (value != filtered_) {
    DestroyLookupCursor();
    if (value) ActivateFilters();
    else DeactivateFilters();
    // Set after the filters were switched, so an exception from the engine leaves the flag as it
    // was.
    filtered_ = value;
  }
  First();
}

void TZEFTARDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  TEngineLock lock(*this);
  if (!Active()) {
    onFilterRecord_ = std::move(handler);
    return;
  }
  CheckBrowseMode();
  onFilterRecord_ = std::move(handler);
  // Clearing the handler leaves no replacement, and the callback filter is then removed from the
  // cursor.
  TFilter* replacement = onFilterRecord_ ? AddCallbackFilter() : nullptr;
  ReplaceFilter(callbackFilter_, replacement);
  if (filtered_) First();
}

// Moves to a record that meets the filter even when filtering is off, by activating the filters
// for a single step. With restart the search starts from the end of the table opposite to its
// direction, otherwise from the current record.
bool TZEFTARDataSet::FindRecord(bool restart, bool goForward) {
  TEngineLock lock(*this);
  CheckBrowseMode();
  DoBeforeScroll();
  bool found = false;
  UpdateCursorPos();
  CursorPosChanged();
  if (!filtered_) ActivateFilters();
  try {
    if (cursor_) {
      if (restart) {
        if (goForward) cursor_->SetToBegin();
        else cursor_->SetToEnd();
      }
      uint16_t code = goForward ? cursor_->GetNextRecord(nullptr) : cursor_->GetPriorRecord(nullptr);
      found = code == 0;
    }
  } catch (...) {
    if (!filtered_) DeactivateFilters();
    throw;
  }
  // Switched off before the buffers are filled again, so that they show the unfiltered neighbours
  // of the record found.
  if (!filtered_) DeactivateFilters();
  if (found) {
    Resync(rmExact | rmCenter);
    DoAfterScroll();
  }
  return found;
}

// ---------------------------------------------------------------------------
// Locate and lookup

bool TZEFTARDataSet::MapsToIndex(const std::vector<TField*>& fields, bool caseInsensitive) const {
  // The current index can serve a search if its leading columns are the search fields in the same
  // order. With an index on City and Name, City alone or City with Name will do, but Name alone
  // will not. Case matters only when a text field takes part.
  for (TField* f : fields)
    if ((f->DataType() == ftString || f->DataType() == ftFixedChar) && indexCaseInsensitive_ != caseInsensitive)
      return false;
  if (static_cast<int>(fields.size()) > indexFieldCount_) return false;
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->FieldNo() != indexFieldNumbers_[i]) return false;
  return true;
}

namespace {

// The comparison node of one search field and value.
TExpToken* NewLookupNode(uint8_t kind, uint8_t code, const std::string& text) {
  TExpToken* node = NewExpToken();
  node->Kind = kind;
  node->Code = code;
  node->Text = text;
  return node;
}

void PutBooleanType(TExpToken& node) {
  node.DataType = DataType::Boolean;
  node.SetValueSize(2);
}

// A currency count of a variant: a currency as it is, a number scaled by
// 10,000 and rounded; the field's error for anything else.
TCurrency CurrencyOfValue(const TField& field, const TVariant& value) {
  // A currency counts ten-thousandths, so 12.34 is 123400 and needs no conversion.
  if (value.VarType() == varCurrency) return value.CurrencyScaledValue();
  double d = 0;
  if (value.IsString()) {
    std::vector<uint8_t> image;
    // A temporary float field with the same name parses the text, so the rules for numbers are
    // those of a float field.
    TField probe(nullptr, field.FieldName(), ftFloat);
    image = probe.ImageOf(value);
    std::memcpy(&d, image.data(), sizeof d);
  } else if (value.IsFloat() || value.IsOrdinal()) {
    d = value.AsDouble();
  } else {
    DatabaseError(DataSetMessages::kFieldTypeMismatch, {field.DisplayName()});
  }
  const double scaled = d * 10000.0;
  // The limit lies just below the largest 64-bit integer, about 9.22e18, so the rounding below
  // cannot overflow. Infinities and values that are not numbers are refused as well.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
    DatabaseError(DataSetMessages::kInvalidFloat, {value.AsString(), field.DisplayName()});
  return std::llround(scaled);
}

}  // namespace

void TZEFTARDataSet::ConvertLookupValue(const TField& field, const TVariant& value, bool partial,
                                        TExpToken& comparison, TExpToken& constant) const {
  // Fills the constant in the form the column's type needs; the constant's type must have been set
  // before. A partial search additionally limits how many characters the comparison looks at.
  switch (constant.DataType) {
    case DataType::String:
    case DataType::Blob:
    case DataType::Bytes: {
      std::string text = value.AsString();
      if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
      // An empty text looks for records without a value.
      if (text.empty()) {
        constant.IsNull = 1;
        constant.Text = "NULL";
        return;
      }
      if (partial) {
        // A trailing '*' asks for the characters before it, whatever follows.
        if (text.back() != '*') {
          // "Smi" and "Smi*" both compare three characters. A lone "*" gives a length of 0 and
          // keeps its star as the text.
          comparison.CompareLength = uint32_t(text.size());
        } else {
          comparison.CompareLength = uint32_t(text.size() - 1);
          if (comparison.CompareLength > 0) text.pop_back();
        }
      }
      constant.SetValueSize(uint32_t(text.size() + 1));
      std::memcpy(constant.Value, text.data(), text.size());
      constant.Value[text.size()] = 0;
      return;
    }
    case DataType::Bcd: {
      // The size is set before the value is written, as the node's storage must exist first.
      constant.SetValueSize(34);
      CurrencyToBcd(constant.Scale, constant.Value, CurrencyOfValue(field, value), field.DisplayName());
      return;
    }
    case DataType::Date:
    case DataType::Boolean:
    case DataType::SmallInt:
    case DataType::Word:
    case DataType::Integer:
    case DataType::Float:
    case DataType::Time:
    case DataType::TimeStamp:
    case DataType::LargeInt: {
      // The field's own image of the value: the day number, the milliseconds,
      // the 16-bit boolean ...; a value that does not fit names the field.
      std::vector<uint8_t> image = field.ImageOf(value);
      constant.SetValueSize(uint32_t(image.size()));
      std::memcpy(constant.Value, image.data(), image.size());
      return;
    }
    default:
      return;
  }
}

// Builds one equality for each field and joins them with AND. The tree is handed back because the
// engine's filter refers to it: it must live until the filter is dropped.
TFilter* TZEFTARDataSet::CreateLookupFilter(const std::vector<TField*>& fields,
                                            const std::vector<TVariant>& values, unsigned options,
                                            TExpressionTreePtr& tree) {
  TEngineLock lock(*this);
  const bool caseInsensitive = (options & loCaseInsensitive) != 0;
  const bool partial = (options & loPartialKey) != 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const TField& field = *fields[i];
    // The table field the dataset field comes from; a field of the dataset
    // alone (calculated, or made by an expression without an origin) has none.
    TFieldDescriptor own, origin;
    std::string name = field.FieldName();
    if (field.FieldNo() >= 1 && field.FieldNo() <= cursor_->FieldCount()) {
      cursor_->GetFieldDescriptor(uint16_t(field.FieldNo()), own);
      // The column's own name is needed, as the dataset field may carry another, for instance the
      // _1 given to a duplicate.
      name = own.Name();
    }
    if (field.FieldNo() < 1 || !cursor_->GetOriginFieldDescriptor(name, origin))
      DatabaseError(DataSetMessages::kFieldNotFound, {field.FieldName()});

    TExpressionTreePtr comparison(NewLookupNode(ExpKind::PartialCompare, ExpCode::Equal, "="));
    PutBooleanType(*comparison);
    comparison->CaseInsensitive = caseInsensitive ? 1 : 0;
    TExpToken* column = NewLookupNode(ExpKind::Column, 0, name);
    comparison->Left = column;
    column->ColumnName = name.substr(0, 255);
    column->FieldNumber = origin.FieldNumber();
    column->DataType = origin.DataType();
    column->SubType = origin.SubType();
    column->SetValueSize(origin.PhysicalSize());
    if (column->DataType == DataType::Bcd) column->Scale = uint8_t(field.Size());
    TExpToken* constant = NewLookupNode(ExpKind::Constant, 0, "");
    comparison->Right = constant;
    constant->DataType = column->DataType;
    constant->SubType = column->SubType;
    constant->Scale = column->Scale;
    const TVariant& value = values[i];
    // A null value becomes a NULL constant, so the search finds records without a value in that
    // field.
    if (value.IsEmptyOrNull()) {
      constant->Text = "NULL";
      constant->IsNull = 1;
    } else {
      constant->Text = value.AsString();
      constant->SetValueSize(column->ValueSize);
      ConvertLookupValue(field, value, partial, *comparison, *constant);
    }
    column->Parent = constant->Parent = comparison.get();
    if (!tree) {
      tree = std::move(comparison);
      continue;
    }
    // Left-deep: ((c1 AND c2) AND c3).
    TExpToken* conjunction = NewLookupNode(ExpKind::Binary, ExpCode::And, "AND");
    PutBooleanType(*conjunction);
    // Both sides pass from their owners to the new node, which tree then owns, so an operand has a
    // single owner after each round.
    conjunction->Left = tree.release();
    conjunction->Right = comparison.release();
    conjunction->Left->Parent = conjunction->Right->Parent = conjunction;
    tree.reset(conjunction);
  }
  // The tree stays with the caller, who frees it after dropping the filter.
  return cursor_->AddFilter(nullptr, nullptr, tree.get(), false, nullptr, false, true, true, false, false);
}

// The way without a usable index: an expression filter is activated and the first record passing
// it is taken. The record is read into the temporary buffer, where Lookup expects it.
bool TZEFTARDataSet::LocateByFilter(const std::vector<TField*>& fields, const std::vector<TVariant>& values,
                                    unsigned options) {
  TEngineLock lock(*this);
  TExpressionTreePtr tree;
  TFilter* filter = CreateLookupFilter(fields, values, options, tree);
  bool found = false;
  try {
    cursor_->ActivateFilter(filter);
    cursor_->SetToBegin();
    found = cursor_->GetNextRecord(TempBuffer()) == 0;
  } catch (...) {
    // The filter goes before the tree, which is freed when the function is left.
    cursor_->DropFilter(filter);
    throw;
  }
  // The cursor stays on the record found once the filter is gone.
  TBookmarkData bm(bookmarkSize_);
  if (found) cursor_->GetBookmark(bm.data());
  cursor_->DropFilter(filter);
  if (found) cursor_->SetToBookmark(bm.data(), false, false);
  return found;
}

// Finds a record by the current index, by a lookup cursor on another one, or by a filter, in that
// order of preference. The record found ends up in the temporary buffer. The dataset's buffers are
// not refilled; that is up to the caller.
bool TZEFTARDataSet::LocateRecord(const std::string& keyFields, const TVariant& keyValues, unsigned options,
                                  bool synchronise) {
  TEngineLock lock(*this);
  CheckBrowseMode();
  CursorPosChanged();
  std::vector<TField*> fields;
  GetFieldList(fields, keyFields);
  if (fields.empty()) return false;
  // One field takes a plain value or the first item of an array. Several fields need an array with
  // at least as many items; a shorter one raises.
  auto valueAt = [&](size_t i) -> TVariant {
    if (fields.size() == 1) return keyValues.IsArray() ? keyValues.Items().at(0) : keyValues;
    if (!keyValues.IsArray() || keyValues.Items().size() < fields.size())
      RaiseDatabaseError(ComponentErrors::kFieldIndexOutOfRange);
    return keyValues.Items()[i];
  };
  bool caseInsensitive = (options & loCaseInsensitive) != 0;
  TDataCursor* search = MapsToIndex(fields, caseInsensitive) ? cursor_ : GetLookupCursor(keyFields, caseInsensitive);
  if (!search) {
    std::vector<TVariant> values;
    for (size_t i = 0; i < fields.size(); ++i) values.push_back(valueAt(i));
    return LocateByFilter(fields, values, options);
  }

  TRecordBuffer buffer = TempBuffer();
  bool found = false;
  {
    TRecordBuffer saved = filterBuffer_;
    // The search values are set through the fields as usual, but land in the temporary buffer
    // because of the dsFilter state.
    filterBuffer_ = buffer;
    try {
      TTempState temp(*this, dsFilter);
      cursor_->ClearRecordBuffer(buffer);
      int32_t fieldCount = static_cast<int32_t>(fields.size());
      uint8_t partialLength = 0;
      bool impossible = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        TVariant v = valueAt(i);
        TField* f = fields[i];
        bool last = i + 1 == fields.size();
        if (IsStringType(f->DataType()) && !v.IsEmptyOrNull() &&
            static_cast<int>(v.AsString().size()) > f->Size()) {
          // No stored value is longer than its field.
          impossible = true;
          break;
        }
        if (last && (options & loPartialKey) && f->DataType() == ftString) {
          std::string text = v.IsEmptyOrNull() ? std::string() : v.AsString();
          // The partial length is one byte: clamped to the field's size, so
          // a long value is never taken for a whole-key compare.
          size_t len = std::min<size_t>(text.size(), static_cast<size_t>(f->Size()));
          len = std::min<size_t>(len, 255);
          partialLength = static_cast<uint8_t>(len);
          // The last field is compared in part, so it is not among the whole fields counted: for
          // Smith and Jo the search uses one whole field and two characters. An empty last text
          // leaves just the whole fields before it.
          --fieldCount;
        }
        f->SetValue(v);
      }
      if (!impossible)
        found = search->Find(false, buffer, fieldCount, partialLength > 0, partialLength, buffer);
    } catch (...) {
      filterBuffer_ = saved;
      throw;
    }
    filterBuffer_ = saved;
  }
  // A search on another cursor leaves the dataset's own where it was unless the caller wants to
  // move there; Lookup does not.
  if (found && synchronise && search != cursor_) {
    uint16_t code = cursor_->SetToCursor(*search);
    cursor_->CheckError(code, {});
  }
  return found;
}

// DoBeforeScroll runs before the outcome is known, DoAfterScroll just when a record was found. If
// nothing is found, the dataset stays on its current record.
bool TZEFTARDataSet::Locate(const std::string& keyFields, const TVariant& keyValues, unsigned options) {
  TEngineLock lock(*this);
  DoBeforeScroll();
  bool found = LocateRecord(keyFields, keyValues, options, true);
  if (found) {
    Resync(rmExact | rmCenter);
    DoAfterScroll();
  }
  return found;
}

TVariant TZEFTARDataSet::Lookup(const std::string& keyFields, const TVariant& keyValues,
                                const std::string& resultFields) {
  TEngineLock lock(*this);
  // No options are passed, so the comparison is of whole values and sensitive to case. An empty
  // variant means that nothing was found.
  if (!LocateRecord(keyFields, keyValues, 0, false)) return {};
  TRecordBuffer buffer = TempBuffer();
  // The search read the record into the temporary buffer; the dataset's own
  // cursor may stand elsewhere, so the ring is told its position changed.
  CursorPosChanged();
  // The record's calculated and lookup fields are computed into the same
  // buffer and read in the calculate state, like the data fields.
  GetCalcFields(buffer);
  TVariant result;
  TRecordBuffer saved = calcBuffer_;
  calcBuffer_ = buffer;
  try {
    TTempState temp(*this, dsCalcFields);
    result = FieldValues(resultFields);
  } catch (...) {
    calcBuffer_ = saved;
    throw;
  }
  calcBuffer_ = saved;
  return result;
}

// ---------------------------------------------------------------------------
// Key buffers and ranges

void TZEFTARDataSet::GetIndexInfo() {
  // Cleared first, so that a closed dataset or a query result, which return early, have no index
  // fields. MapsToIndex then turns down their searches, and LocateRecord looks for another way.
  TEngineLock lock(*this);
  indexFieldNumbers_.fill(0);
  indexFieldCount_ = 0;
  indexCaseInsensitive_ = false;
  keyLength_ = 0;
  if (!cursor_ || cursor_->QueryTable()) return;
  TIndexDescriptor d;
  cursor_->GetIndexDescriptor(cursor_->GetIndexNumber(), d);
  indexCaseInsensitive_ = d.CaseInsensitive();
  // No more than 16 columns of the index are kept, which bounds the loop that fills the array.
  indexFieldCount_ = std::min<int>(d.FieldCount(), 16);
  for (int i = 0; i < indexFieldCount_; ++i) indexFieldNumbers_[i] = d.FieldNumber(i);
  keyLength_ = d.KeyLength();
}

TField* TZEFTARDataSet::GetIndexField(int i) const {
  if (i < 0 || i >= indexFieldCount_) RaiseDatabaseError(ComponentErrors::kFieldIndexOutOfRange);
  int number = indexFieldNumbers_[i];
  for (int k = 0; k < FieldCount(); ++k)
    if (Fields(k)->FieldNo() == number) return Fields(k);
  // The column exists in the index but has no field object in the dataset. The name for the
  // message comes from the definitions.
  std::string name;
  for (int k = 0; k < const_cast<TZEFTARDataSet*>(this)->FieldDefs().Count(); ++k)
    if (const_cast<TZEFTARDataSet*>(this)->FieldDefs()[k].FieldNo == number)
      name = const_cast<TZEFTARDataSet*>(this)->FieldDefs()[k].Name;
  RaiseDatabaseError(ComponentErrors::kNoIndexField, name);
}

void TZEFTARDataSet::SetIndexField(int i, const TVariant& value) { GetIndexField(i)->SetValue(value); }

bool TZEFTARDataSet::IsIndexField(const TField& field) const {
  if (field.FieldNo() <= 0) return false;
  for (int i = 0; i < indexFieldCount_; ++i)
    if (indexFieldNumbers_[i] == field.FieldNo()) return true;
  return false;
}

// Six buffers of a header and a record image each: the search key, the saved copy, and the range
// ends both as edited and as in force. If one cannot be set up, all are released.
void TZEFTARDataSet::AllocKeyBuffers() {
  try {
    for (int i = 0; i < 6; ++i) {
      keyBuffers_[i].assign(recordSize_ + kKeyHeaderSize, 0);
      InitKeyBuffer(i);
    }
  } catch (...) {
    FreeKeyBuffers();
    throw;
  }
}

void TZEFTARDataSet::FreeKeyBuffers() {
  for (auto& b : keyBuffers_) b.clear();
}

// A header of zeros means that no key is set and no fields are counted. The record part is cleared
// by the cursor, so that its columns are null in the engine's own form.
uint8_t* TZEFTARDataSet::InitKeyBuffer(int index) {
  TEngineLock lock(*this);
  auto& b = keyBuffers_.at(index);
  std::fill(b.begin(), b.end(), 0);
  if (cursor_) cursor_->ClearRecordBuffer(b.data() + kKeyHeaderSize);
  return b.data();
}

void TZEFTARDataSet::SetKeyBuffer(int index, bool clear) {
  CheckBrowseMode();
  currentKeyBuffer_ = index;
  // Kept so that Cancel can put the key back as it was. This comes before clearing, or the old key
  // would be lost.
  keyBuffers_[kiSave] = keyBuffers_[index];
  if (clear) InitKeyBuffer(index);
  SetState(dsSetKey);
  // An existing key counts as modified from the start, so posting it unchanged keeps it set.
  SetModified(keyBuffers_[index][0] != 0);
  DataEvent(deDataSetChange, 0);
}

void TZEFTARDataSet::PostKeyBuffer(bool commit) {
  // Sent before the state changes, so that edits still pending in controls reach the key buffer.
  DataEvent(deCheckBrowseMode, 0);
  // The first header byte tells whether the key is set. ApplyRange treats a range end without it
  // as open.
  if (commit) keyBuffers_[currentKeyBuffer_][0] = Modified() ? 1 : 0;
  else keyBuffers_[currentKeyBuffer_] = keyBuffers_[kiSave];
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

void TZEFTARDataSet::Post() {
  if (State() == dsSetKey) PostKeyBuffer(true);
  else TDataSet::Post();
}

void TZEFTARDataSet::Cancel() {
  if (State() == dsSetKey) PostKeyBuffer(false);
  else TDataSet::Cancel();
}

void TZEFTARDataSet::SetLinkRanges(const std::vector<TField*>& masterFields) {
  // The range start is composed in a key-editing state of its own; the end
  // is the same key, so the range holds the master's records exactly.
  int savedCurrent = currentKeyBuffer_;
  currentKeyBuffer_ = kiRangeStart;
  try {
    TTempState temp(*this, dsSetKey);
    uint8_t* b = InitKeyBuffer(kiRangeStart);
    // The header is written by hand, as no Post follows: byte 0 marks the key as set and the four
    // bytes from offset 4 hold the number of fields, 2 for a link over two master fields.
    b[0] = 1;
    for (size_t i = 0; i < masterFields.size(); ++i) SetIndexField(static_cast<int>(i), masterFields[i]->Value());
    WriteInt32(keyBuffers_[kiRangeStart].data() + 4, static_cast<int32_t>(masterFields.size()));
  } catch (...) {
    currentKeyBuffer_ = savedCurrent;
    throw;
  }
  currentKeyBuffer_ = savedCurrent;
  keyBuffers_[kiRangeEnd] = keyBuffers_[kiRangeStart];
}

bool TZEFTARDataSet::RangeInForce() const {
  return (!keyBuffers_[kiCurRangeStart].empty() && keyBuffers_[kiCurRangeStart][0]) ||
         (!keyBuffers_[kiCurRangeEnd].empty() && keyBuffers_[kiCurRangeEnd][0]);
}

// Returns false when the range asked for is already in force, so the caller can tell whether the
// records changed. The buffers are compared whole, header included.
bool TZEFTARDataSet::ApplyRange() {
  TEngineLock lock(*this);
  if (keyBuffers_[kiRangeStart] == keyBuffers_[kiCurRangeStart] &&
      keyBuffers_[kiRangeEnd] == keyBuffers_[kiCurRangeEnd])
    return false;
  // Room for two keys end to end: with a key length of 20 there are 42 bytes, and the end key is
  // built at offset 20.
  std::vector<uint8_t> work(2 * std::max<size_t>(keyLength_, 1) + 2, 0);
  uint8_t* startKey = nullptr;
  uint8_t* endKey = nullptr;
  // A side whose key is not set stays null and does not limit the range.
  if (keyBuffers_[kiRangeStart][0]) {
    startKey = work.data();
    cursor_->BuildKey(keyBuffers_[kiRangeStart].data() + kKeyHeaderSize, startKey);
  }
  if (keyBuffers_[kiRangeEnd][0]) {
    endKey = work.data() + keyLength_;
    cursor_->BuildKey(keyBuffers_[kiRangeEnd].data() + kKeyHeaderSize, endKey);
  }
  cursor_->SetRange(true, startKey, ReadInt32(keyBuffers_[kiRangeStart].data() + 4), endKey,
                    ReadInt32(keyBuffers_[kiRangeEnd].data() + 4));
  // Noted once the engine has accepted the range, so these copies describe what is really in
  // force.
  keyBuffers_[kiCurRangeStart] = keyBuffers_[kiRangeStart];
  keyBuffers_[kiCurRangeEnd] = keyBuffers_[kiRangeEnd];
  DestroyLookupCursor();
  return true;
}

// Clears just the copies of the range in force. The keys as edited stay, so a later ApplyRange
// sees a difference and sets the same range again.
bool TZEFTARDataSet::CancelRange() {
  TEngineLock lock(*this);
  if (!RangeInForce()) return false;
  cursor_->ResetRange();
  InitKeyBuffer(kiCurRangeStart);
  InitKeyBuffer(kiCurRangeEnd);
  DestroyLookupCursor();
  return true;
}

bool TZEFTARDataSet::SeekKey(bool nearest) {
  TEngineLock lock(*this);
  CheckBrowseMode();
  if (!nearest) DoBeforeScroll();
  CursorPosChanged();
  bool found = false;
  if (cursor_) {
    std::vector<uint8_t> key(std::max<size_t>(keyLength_, 1) + 1, 0);
    cursor_->BuildKey(keyBuffers_[kiLookup].data() + kKeyHeaderSize, key.data());
    // The number of key fields to compare is read from the header at offset 4.
    found = cursor_->Find(true, key.data(), ReadInt32(keyBuffers_[kiLookup].data() + 4), nearest, 0, nullptr);
  }
  // A nearest search moves the cursor even without an exact match, so the buffers are always
  // refilled and the result tells whether the key itself was found. An exact search that fails
  // leaves them alone.
  if (nearest) {
    Resync(rmCenter);
    DoAfterScroll();
    return found;
  }
  if (found) {
    Resync(rmExact | rmCenter);
    DoAfterScroll();
  }
  return found;
}

void TZEFTARDataSet::SwitchToIndex(const std::string& indexName) {
  TEngineLock lock(*this);
  // The range consists of keys of the old index, so it has to go before the index changes.
  CancelRange();
  // Puts the cursor on the active record, so that the switch starts from the row the user sees.
  UpdateCursorPos();
  cursor_->SetIndexName(indexName.substr(0, 255));
  keyLength_ = 0;
  indexCaseInsensitive_ = false;
  indexFieldCount_ = 0;
  // The bookmark's length follows the key of the index, so the sizes are read again and the
  // buffers remade to fit before records are fetched.
  ComputeLayout(true);
  oldValueBuffer_.assign(bufferSize_, 0);
  RecreateBuffers();
  GetIndexInfo();
}
