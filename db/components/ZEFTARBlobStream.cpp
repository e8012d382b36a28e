/*
 * Gives stream access to a BLOB field by passing each read, write and truncation to the dataset's
 * engine cursor, under the dataset's engine lock. Opening picks the record buffer that all later
 * calls use. The dataset's modifiedBlobs_ set links successive streams on one field: a stream that
 * changed the BLOB during an edit enters the field there, and later streams then find it already
 * open.
 */
#include "db/components/ZEFTARBlobStream.h"

#include <limits>

#include "db/base/EZEFTAREngineError.h"
#include "db/base/EngineErrors.h"
#include "db/components/ZEFTARDataSet.h"
#include "db/engine/DataCursor.h"

TZEFTARBlobStream::TZEFTARBlobStream(TField& field, TBlobStreamMode mode)
    : field_(field),
      dataSet_(dynamic_cast<TZEFTARDataSet*>(field.DataSet())),
      mode_(mode),
      fieldNumber_(static_cast<uint16_t>(field.FieldNo() > 0 ? field.FieldNo() : 0)) {
  // Checked before Open, since every later step, the lock included, goes through dataSet_.
  if (!dataSet_) RaiseDatabaseError(ComponentErrors::kFieldCannotBeModified, field.DisplayName());
  Open();
}

// The lock is held while Truncate takes it again, so it must be one that its holder may re-enter.
void TZEFTARBlobStream::Open() {
  TZEFTARDataSet::TEngineLock lock(*dataSet_);
  bool retried = false;
  for (;;) {
    record_ = dataSet_->GetActiveRecordBuffer();
    // Without an active record the stream stays unopened, and reads and the size then give 0.
    if (!record_) return;
    TDataSetState s = dataSet_->State();
    // A BLOB changed earlier in this edit was left open by that stream's destructor, so it is not
    // opened again; doing so is skipped together with the checks on write access.
    bool alreadyModified = dataSet_->modifiedBlobs_.count(fieldNumber_) != 0 && (s == dsEdit || s == dsInsert);
    if (s == dsFilter || s == dsOldValue || !alreadyModified) {
      uint8_t access = 1;
      if (mode_ != bmRead) {
        if (field_.ReadOnly()) RaiseDatabaseError(ComponentErrors::kFieldCannotBeModified, field_.DisplayName());
        if (s != dsEdit && s != dsInsert) RaiseDatabaseError(ComponentErrors::kNotEditMode);
        access = 2;
      }
      TDataCursor* cursor = dataSet_->Handle();
      if (cursor) {
        uint16_t code = 0;
        uint32_t size = 0;
        // Exceptions are turned into codes so that a deleted record can be retried below and other
        // failures reach CheckFieldError with the field's name.
        try {
          code = cursor->OpenBlob(fieldNumber_, record_, access, false, false, size);
        } catch (const EZEFTAREngineError& e) {
          code = e.ErrorCode();
        } catch (const std::exception&) {
          code = ZEFTAR_OSUNKNOWN;
        }
        if (access == 1 && code == ZEFTAR_KEYORRECDELETED && !retried) {
          // Another user changed or deleted the record: read it again, once.
          retried = true;
          // Refresh may change the buffer and the state, so the loop fetches both again. A second
          // failure is reported instead of retried.
          dataSet_->Refresh();
          continue;
        }
        if (code) cursor->CheckFieldError(code, field_.Name());
      }
    }
    break;
  }
  // Must be set before Truncate, which does nothing on an unopened stream. Truncate also sets
  // modified_, so opening for writing counts as a change even if no byte follows.
  opened_ = true;
  if (mode_ != bmRead) {
    position_ = 0;
    Truncate();
  }
}

TZEFTARBlobStream::~TZEFTARBlobStream() {
  TZEFTARDataSet::TEngineLock lock(*dataSet_);
  if (opened_) {
    TDataSetState s = dataSet_->State();
    // Entered before keep is worked out, so that this stream's own change keeps the BLOB open. A
    // read stream closed later in the same edit leaves it open too.
    if (modified_ && (s == dsEdit || s == dsInsert)) dataSet_->modifiedBlobs_.insert(fieldNumber_);
    bool keep = dataSet_->modifiedBlobs_.count(fieldNumber_) != 0 && (s == dsEdit || s == dsInsert);
    // A changed BLOB of a record being edited stays open in the engine
    // until the record is posted or cancelled.
    if (!keep && dataSet_->Handle()) {
      // An exception leaving a destructor would end the program, so failures here and in the event
      // below are swallowed.
      try {
        dataSet_->Handle()->FreeBlob(fieldNumber_, record_, false);
      } catch (...) {
      }
    }
  }
  if (modified_) {
    try {
      dataSet_->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(&field_));
    } catch (...) {
    }
  }
}

int32_t TZEFTARBlobStream::Read(void* buffer, int32_t count) {
  TZEFTARDataSet::TEngineLock lock(*dataSet_);
  TDataCursor* cursor = dataSet_->Handle();
  if (!opened_ || !cursor || count <= 0 || position_ < 0 ||
      position_ > std::numeric_limits<uint32_t>::max())
    return 0;
  uint32_t read = 0;
  uint16_t code = cursor->GetBlob(fieldNumber_, record_, static_cast<uint32_t>(position_), buffer,
                                  static_cast<uint32_t>(count), read);
  // Reaching the end is a short read, not an error: with 2 bytes left and 5 asked for, 2 are
  // returned and the position moves by 2. An offset outside the BLOB gives 0 and leaves the
  // position alone.
  if (code != 0 && code != ZEFTAR_ENDOFBLOB && code != ZEFTAR_INVALIDBLOBOFFSET) RaiseZEFTAREngineError(code);
  if (code == 0 || code == ZEFTAR_ENDOFBLOB) position_ += read;
  return code == ZEFTAR_INVALIDBLOBOFFSET ? 0 : static_cast<int32_t>(read);
}

int32_t TZEFTARBlobStream::Write(const void* buffer, int32_t count) {
  TZEFTARDataSet::TEngineLock lock(*dataSet_);
  TDataCursor* cursor = dataSet_->Handle();
  if (count <= 0) return 0;
  if (opened_ && cursor) {
    // The engine takes 32-bit offsets, so the end of the write must fit as well as its start. The
    // sum is formed in 64 bits and cannot wrap.
    if (position_ < 0 || position_ + count > std::numeric_limits<uint32_t>::max())
      RaiseZEFTAREngineError(ZEFTAR_INVALIDBLOBOFFSET);
    uint16_t code = cursor->PutBlob(fieldNumber_, record_, static_cast<uint32_t>(position_), buffer,
                                    static_cast<uint32_t>(count));
    if (code) cursor->CheckFieldError(code, field_.Name());
  }
  if (opened_) {
    position_ += count;
    modified_ = true;
  }
  return count;
}

int64_t TZEFTARBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: position_ = offset; break;
    case soCurrent: position_ += offset; break;
    // The offset is added to the size, so going back from the end takes a negative one: size 100
    // and offset -10 give 90.
    case soEnd: position_ = offset + GetBlobSize(); break;
  }
  return position_;
}

void TZEFTARBlobStream::Truncate() {
  TZEFTARDataSet::TEngineLock lock(*dataSet_);
  if (!opened_) return;
  TDataCursor* cursor = dataSet_->Handle();
  if (cursor) {
    // Seek accepts any position, so it is brought into the engine's 32-bit range here: a negative
    // one empties the BLOB.
    uint32_t at = position_ < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(position_, UINT32_MAX));
    uint16_t code = cursor->TruncateBlob(fieldNumber_, record_, at);
    if (code) cursor->CheckFieldError(code, field_.Name());
  }
  modified_ = true;
}

uint32_t TZEFTARBlobStream::GetBlobSize() {
  TZEFTARDataSet::TEngineLock lock(*dataSet_);
  TDataCursor* cursor = dataSet_->Handle();
  if (!opened_ || !cursor) return 0;
  uint32_t size = 0;
  uint16_t code = cursor->GetBlobSize(fieldNumber_, record_, size);
  if (code) cursor->CheckFieldError(code, field_.Name());
  return size;
}
