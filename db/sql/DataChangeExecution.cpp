// TDataQuery: running INSERT, UPDATE and DELETE.
//
// The target table is the query's first source table, opened writable at
// preparation. INSERT ... VALUES appends one record in the caller's
// transaction (or none). INSERT ... SELECT, UPDATE and DELETE run, outside
// a transaction of the caller's, inside one of their own that commits every
// CommitInterval records: a large statement neither holds every change in
// memory nor loses all of them on a failure (what was committed before the
// failure stays). Inside the caller's transaction nothing is committed
// unless the statement gives COMMIT INTERVAL.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/base/EZEFTAREngineError.h"
#include "db/engine/CursorBracket.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataDirectory.h"
#include "db/engine/DataSession.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/ExprConvert.h"
#include "db/expr/ExpressionTree.h"
#include "db/storage/IndexPosition.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"

namespace {

// Every non-BLOB value is staged in a buffer of this many bytes; a longer
// value is cut. One byte more stays zero, so that a cut text keeps its end.
constexpr size_t kValueBufferSize = 251;

// Releases an evaluated value token.
struct TValueHolder {
  TExpToken* Token = nullptr;
  ~TValueHolder() { ReleaseExpToken(Token); }
};

void RaiseIfBlobError(uint16_t code, TDataCursor& t) {
  if (code == ZEFTAR_NONE) return;
  TDataDirectory* dir = t.DataDirectory();
  RaiseEngineError(code, "", "", dir ? dir->GetDatabaseName() : "", t.TableName());
}

// Puts value (null: NULL) into column f of record as t.PutField does.
// A put that would only store the value stores it straight: a bulk INSERT
// puts every column of every row.
void PutColumn(TDataCursor& t, uint8_t* record, const TUpdateField& f, const void* value) {
  const TFieldDescriptor* plain = TDataQuery::PlainFieldPuts ? t.PlainPutField(f.FieldNumber) : nullptr;
  if (plain)
    PutRecordFieldValue(*plain, record, value, false, t.LanguageId(), t.SortId());
  else
    t.PutField(f.FieldNumber, record, value);
}

// StoreValue's cases that stage or convert the value, and BLOB columns:
// apart, so that the common cases keep a small frame (a bulk INSERT stores
// every column of every row).
[[gnu::noinline]] void StoreStagedValue(TDataCursor& t, uint8_t* record, const TUpdateField& f, const TExpToken& value,
                                        bool update, const std::string& valueText) {
  const bool blobColumn = f.DataType == DataType::Blob;
  if (value.IsNull && !update) {
    PutColumn(t, record, f, nullptr);
    return;
  }
  if (!blobColumn) {
    const size_t n = std::min<size_t>(value.ValueSize, kValueBufferSize);
    if (value.DataType == f.DataType && size_t(f.Size) <= kValueBufferSize) {
      // The common case, a value of the column's own type: staged on the
      // stack, with the same zero tail.
      uint8_t staged[kValueBufferSize + 1] = {};
      if (n && value.Value) std::memcpy(staged, value.Value, n);
      PutColumn(t, record, f, staged);
      return;
    }
    std::vector<uint8_t> buffer(kValueBufferSize + 1, 0);
    if (n && value.Value) std::memcpy(buffer.data(), value.Value, n);
    if (value.DataType != f.DataType) {
      if (!ConvertValue(value.DataType, uint32_t(n), value.Scale, f.DataType, f.Size, f.Decimals, buffer))
        RaiseSqlError("Type mismatch between column " + f.ColumnName + " and constant value " + valueText + " in " +
                      (update ? "UPDATE" : "INSERT") + " statement");
    }
    // Whatever the conversion made of the buffer, the field reads no
    // further than its own size, which the zero tail covers.
    if (buffer.size() < size_t(f.Size) + 1) buffer.resize(size_t(f.Size) + 1, 0);
    t.PutField(f.FieldNumber, record, buffer.data());
    return;
  }
  // A BLOB column: its contents are written through an open BLOB, which the
  // record's write posts and frees.
  uint32_t size = 0;
  RaiseIfBlobError(t.OpenBlob(f.FieldNumber, record, 2, false, true, size), t);
  if (update) RaiseIfBlobError(t.TruncateBlob(f.FieldNumber, record, 0), t);
  if (value.IsNull) return;  // UPDATE: the BLOB becomes empty
  uint32_t length = value.ValueSize;
  const bool text = value.DataType == DataType::String ||
                    (value.DataType == DataType::Blob && value.SubType == SubType::Memo);
  if (text && length > 0) length -= 1;  // without the terminating zero
  if (length && value.Value) RaiseIfBlobError(t.PutBlob(f.FieldNumber, record, 0, value.Value, length), t);
}

[[gnu::noinline]] void ResolvePlainPlace(TDataCursor& t, const TUpdateField& f) {
  TUpdateField::TPlainPlace place;
  place.LayoutSerial = t.FieldLayoutSerial();
  const TFieldDescriptor* d = t.PlainPutField(f.FieldNumber);
  if (d && !d->IsAutoInc()) {
    place.Offset = d->RecordOffset();
    place.Size = d->PhysicalSize();
    switch (d->DataType()) {
      case DataType::String:
        if (PlainTextField(*d)) place.Kind = TUpdateField::TPlainPlace::Text;
        break;
      case DataType::Blob:
      case DataType::Boolean: break;  // a reference, a 0 or 1: the put's own
      default: place.Kind = TUpdateField::TPlainPlace::Fixed; break;
    }
  }
  f.Place = place;
}

// Column f's place in t's records where a put would only store the value
// (PutColumn's plain put), worked out when the cursor's field layout is
// not the one it was worked out for: a row's put is then a copy into
// place. Null where the put decides.
const TUpdateField::TPlainPlace* PlainPlace(TDataCursor& t, const TUpdateField& f) {
  if (!TDataQuery::PlainFieldPuts) return nullptr;
  if (f.Place.LayoutSerial != t.FieldLayoutSerial()) ResolvePlainPlace(t, f);
  return f.Place.Kind != TUpdateField::TPlainPlace::None ? &f.Place : nullptr;
}

// StoreValue's cases a kept place answers alone (a plain put of no value,
// of a value of the column's own type and size, of a text): true when the
// value is stored. Inline where a row stores every column: a bulk INSERT's.
[[gnu::always_inline]] inline bool StoreByPlace(TDataCursor& t, uint8_t* record, const TUpdateField& f,
                                                const TExpToken& value) {
  if (f.DataType == DataType::Blob) return false;
  const TUpdateField::TPlainPlace* place = PlainPlace(t, f);
  if (!place) return false;
  uint8_t* slot = record + place->Offset;
  if (value.IsNull) {
    // What the plain put stores for no value.
    slot[0] = 0;
    std::memset(slot + 1, 0, place->Size);
    return true;
  }
  if (place->Kind == TUpdateField::TPlainPlace::Fixed) {
    // StoreValue's value of the column's own type and fixed size that
    // covers the whole field.
    const uint8_t* from = value.Value;
    if (value.DataType != f.DataType || value.DataType == DataType::String || !from ||
        value.ValueSize < uint32_t(f.Size) || f.Size == 0)
      return false;
    // Read before the record's first byte is written, which may alias it.
    const uint16_t size = place->Size;
    slot[0] = 1;
    // The common sizes as moves of their own: no call for 4 bytes.
    switch (size) {
      case 4: std::memcpy(slot + 1, from, 4); break;
      case 8: std::memcpy(slot + 1, from, 8); break;
      default: std::memcpy(slot + 1, from, size); break;
    }
    return true;
  }
  // A text into a text column, read where it lies up to its terminator or
  // its size (StoreValue's text case).
  if (value.DataType != DataType::String || f.DataType != DataType::String || size_t(f.Size) > kValueBufferSize)
    return false;
  const char* text = value.Value ? reinterpret_cast<const char*>(value.Value) : "";
  const size_t n = value.Value ? std::min<size_t>(value.ValueSize, kValueBufferSize) : 0;
  PutPlainText(slot, place->Size, text, strnlen(text, std::min<size_t>(n, place->Size)));
  return true;
}

// StoreValue for a value its column's kept place did not take.
void StoreValueByPut(TDataCursor& t, uint8_t* record, const TUpdateField& f, const TExpToken& value, bool update,
                     const std::string& valueText) {
  if (f.DataType != DataType::Blob) {
    if (value.IsNull) {
      PutColumn(t, record, f, nullptr);
      return;
    }
    if (value.DataType == f.DataType && value.DataType != DataType::String && value.Value &&
        value.ValueSize >= uint32_t(f.Size) && f.Size > 0) {
      // A value of the column's own type and fixed size that covers the
      // whole field: the field reads no further than its size, so the
      // value goes in where it lies, as the staged copy would.
      PutColumn(t, record, f, value.Value);
      return;
    }
    if (value.DataType == DataType::String && f.DataType == DataType::String && size_t(f.Size) <= kValueBufferSize &&
        TDataQuery::PlainFieldPuts) {
      // A text into a text column, read where it lies up to its terminator
      // or its size: what the put of the staged copy stores.
      const TFieldDescriptor* plain = t.PlainPutField(f.FieldNumber);
      if (plain && plain->DataType() == DataType::String) {
        const size_t n = value.Value ? std::min<size_t>(value.ValueSize, kValueBufferSize) : 0;
        PutRecordTextValue(*plain, record, value.Value ? reinterpret_cast<const char*>(value.Value) : "", n,
                           t.LanguageId(), t.SortId());
        return;
      }
    }
  }
  StoreStagedValue(t, record, f, value, update, valueText);
}

// Stores value into column f of record (a record buffer of the target t).
void StoreValue(TDataCursor& t, uint8_t* record, const TUpdateField& f, const TExpToken& value, bool update,
                const std::string& valueText) {
  if (!StoreByPlace(t, record, f, value)) StoreValueByPut(t, record, f, value, update, valueText);
}

}  // namespace

bool TDataQuery::PlainFieldPuts = true;

// ---------------------------------------------------------------------------
// The automatic transaction

namespace {

class TAutomaticTransaction {
 public:
  TAutomaticTransaction(TDataQuery& query, TDataCursor& target, TDataDirectory& directory)
      : query_(query), target_(target), directory_(directory), inTxn_(directory.InTransaction()) {
    if (!inTxn_) {
      if (!query.CommitIntervalGiven) {
        const uint32_t recordSize = std::max<uint32_t>(1, target.GetRecordSize());
        TDataSession* session = directory.DataSession();
        const uint32_t bufferSize = session ? session->RecordBufferSize() : 16384;
        const uint32_t maxBuffers = session ? session->MaxRecordBuffers() : 8192;
        // A record over twice the buffer size would give 0: commit after
        // every record instead of dividing by zero.
        const uint32_t interval = std::min<uint32_t>((2 * bufferSize) / recordSize, maxBuffers);
        query.CommitInterval = int32_t(std::max<uint32_t>(1, interval));
      }
      directory.StartTxn(false);
      started_ = true;
    }
    if (query.CommitInterval < 1) query.CommitInterval = 1;
  }

  ~TAutomaticTransaction() {
    if (started_ && directory_.InTransaction()) {
      try {
        directory_.RollbackTxn(false);
      } catch (...) {
        // The statement's error is the one reported.
      }
    }
  }

  // After every counted record.
  void Counted(int32_t count) {
    if (inTxn_) {
      query_.RowsAffected = count;
      if (query_.CommitIntervalGiven && count % query_.CommitInterval == 0) {
        directory_.CommitTxn(false, query_.CommitFlush != 0, false);
        target_.SaveChangeCounts();
      }
      return;
    }
    if (count % query_.CommitInterval == 0) {
      directory_.CommitTxn(false, query_.CommitFlush != 0, false);
      target_.SaveChangeCounts();
      query_.RowsAffected = count;
    }
  }

  void Finish(int32_t count) {
    if (!inTxn_) {
      directory_.CommitTxn(true, query_.CommitFlush != 0, false);
      started_ = false;
    }
    query_.RowsAffected = count;
  }

 private:
  TDataQuery& query_;
  TDataCursor& target_;
  TDataDirectory& directory_;
  bool inTxn_ = false;
  bool started_ = false;
};

// Percent reports of a loop over total rows.
class TProgress {
 public:
  TProgress(TDataQuery& query, TDataCursor& target, uint32_t total)
      : query_(query), total_(total), step_(std::max(1, target.GetProgressStep())) {
    PlanNextLook();
  }
  // Position counts from 1; returns false when the caller asked to stop.
  bool Report() {
    ++position_;
    if (total_ == 0 || position_ < nextLook_) return !abort_;
    const uint16_t percent = uint16_t(std::min<double>(100.0, double(position_) / double(total_) * 100.0));
    if (step_ + last_ <= percent) {
      query_.ReportProgress(percent, abort_);
      last_ = percent;
      ++callbacks_;
      PlanNextLook();
    }
    return !abort_;
  }
  bool Aborted() const { return abort_ != 0; }
  // How often the caller's callback ran: code of its own that may have
  // written the table.
  uint32_t Callbacks() const { return callbacks_; }
  void Finish() {
    if (last_ != 100) {
      uint8_t ignored = 0;
      query_.ReportProgress(100, ignored);
    }
  }

 private:
  // The percent is worked out only from a position one short of where it
  // can first reach the next report's (the double's rounding stays far
  // inside that one row): most rows of a large statement are a count and a
  // compare.
  void PlanNextLook() {
    const uint64_t first = uint64_t(std::max(0, step_ + last_)) * total_ / 100;
    nextLook_ = uint32_t(std::min<uint64_t>(first > 0 ? first - 1 : 0, UINT32_MAX));
  }

  TDataQuery& query_;
  uint32_t total_ = 0;
  uint32_t position_ = 0;
  int step_ = 1;
  int last_ = 0;
  uint8_t abort_ = 0;
  uint32_t callbacks_ = 0;
  uint32_t nextLook_ = 0;
};

// A column of the SELECT's result row, where the result cursor keeps it (the
// value the result column callback reads).
bool LocateResultColumn(void* owner, const TExpToken& column, TColumnSlot& slot) {
  auto* rows = static_cast<TDataCursor*>(owner);
  if (rows->IsRemote() || column.FieldNumber < 1 || column.FieldNumber > rows->FieldCount()) return false;
  if (rows->Field(column.FieldNumber).Calculated()) return false;
  return rows->FilterColumnSlot(column, slot) && size_t(slot.Offset) + 1 + slot.Size <= rows->RecordBufferSize();
}

// The records a run changed, by number: one bit each, grown when the table
// grows under the walk.
class TChangedRecords {
 public:
  explicit TChangedRecords(uint32_t records) : words_(size_t(records) / 64 + 1, 0) {}
  bool Has(uint32_t record) const {
    const size_t word = record / 64;
    return word < words_.size() && (words_[word] >> (record % 64) & 1u) != 0;
  }
  void Add(uint32_t record) {
    const size_t word = record / 64;
    if (word >= words_.size()) words_.resize(word + 1 + words_.size() / 2, 0);
    words_[word] |= uint64_t(1) << (record % 64);
  }

 private:
  std::vector<uint64_t> words_;
};

// The definitions of the indexes a record's write switches to, read once
// for the whole statement instead of once per record: the statement runs in
// a transaction that keeps every other writer out, and a change the cursor
// still meets (its resynchronisation) reads them again.
void HoldIndexDefinitions(std::optional<TIndexSwitchScope>& scope, TDataCursor& t) {
  if (!t.IsRemote() && t.Position()) scope.emplace(*t.Position());
}

// A run that changes every record its WHERE leaves to the walk of its
// target (the index range's or the filter's count, or the one record a
// key found; no other source table, no condition left to test per row)
// knows how many record locks it takes: more than the session's
// LockEscalationCount of them, its target's records are locked as one from
// its first change (TDataTable::HoldRecordSpanFirst) rather than after that
// many lock calls. Where a row may yet be passed over, the count is only a
// bound and the locks go as they come.
class TRecordSpanFirst {
 public:
  TRecordSpanFirst(const TDataQuery& q, TSourceTable& target) {
    TDataCursor& t = *target.Cursor;
    if (q.SourceTables.size() != 1 || q.HasMultiTableCondition || q.HasResidualCondition || t.IsRemote()) return;
    const uint32_t records = target.KeyedRows ? uint32_t(target.KeyedRows->Count) : t.GetRecordCount();
    if (t.HoldRecordSpanFirst(records)) held_ = &t;
  }
  ~TRecordSpanFirst() {
    if (held_) held_->ReleaseRecordSpanFirst();
  }
  TRecordSpanFirst(const TRecordSpanFirst&) = delete;
  TRecordSpanFirst& operator=(const TRecordSpanFirst&) = delete;

 private:
  TDataCursor* held_ = nullptr;
};

TSourceTable& TargetOf(TDataQuery& q) {
  TSourceTable* target = q.FirstSourceTable();
  if (!target || !target->Cursor || !target->Cursor->IsOpen() || !target->Directory)
    RaiseSqlError("The statement's target table is not open");
  if (target->RecordBuffer.empty()) target->AllocateRecordBuffer();
  return *target;
}

// The next row of a statement over one table without joins: the cursor's
// next record straight into the table's row, as the joins' walk would read
// it through three calls of its own (rows a keyed lookup holds go that way).
// stepped: the row is the cursor's own step, whose read view left the
// cursor's change counters where the table's are. ownWrite: the last row
// was written by the cursor's held write (which saved the table's counters
// as its own) and only the commit interval's commit, which saves them
// again, has run since: the step need not compare them.
// rowUnread: nothing reads the table's row before the cursor's next step (a
// delete the held way, with no condition left to evaluate): the step leaves
// the record in the cursor's record object alone, where the delete reads it.
// noCallback: the statement's progress callback has not run since the last
// row was stepped onto; with stepped still telling that the row was the
// cursor's own step, the walk's steps follow each other with nothing in
// between that could move or reconfigure the cursor (GetNextOwnRecord).
bool NextOwnRow(TDataQuery& q, TSourceTable& target, bool ownWalk, bool afterDelete, bool& stepped,
                bool noCallback, bool ownWrite = false, bool rowUnread = false) {
  const bool ownStep = stepped && noCallback;
  stepped = false;
  if (!ownWalk || target.KeyedRows) return afterDelete ? q.NextDriverRow() : q.NextJoinedRow();
  uint8_t* row = rowUnread ? nullptr : target.RecordBuffer.data();
  target.AtEnd = target.Cursor->GetNextOwnRecord(row, ownStep, ownWrite) == ZEFTAR_EOF ? 1 : 0;
  stepped = target.AtEnd == 0;
  return stepped;
}

}  // namespace

// ---------------------------------------------------------------------------
// A run

void TDataQuery::ExecuteDataChangeRun() {
  // A run of INSERT ... VALUES puts no filter, key range, keyed rows or
  // residual condition on its sources: reset once, they stay so for the
  // statement's next runs (a bulk insert runs it once a row).
  const bool insertValues = StatementKind == StatementKind::Insert && !InsertFromSelect;
  if (!insertValues || !SourcesLeftReset) {
    ResetSourceFilters();
    FreeResidualCondition();
  }
  SourcesLeftReset = insertValues;
  HasResidualCondition = 0;
  if (StatementKind == StatementKind::Insert) {
    if (!InsertFromSelect) return ExecuteInsertValues();
    RefreshSourceTables();
    RefreshAutoIncTables();
    return ExecuteInsertSelect();
  }
  RefreshSourceTables();
  RefreshAutoIncTables();
  // The target stays the driving table: the executors change the records
  // of the first source table, so the joins are not turned round here.
  ApplyWhereToSources(true);
  ApplyWhereToSources(false);
  if (StatementKind == StatementKind::Update) ExecuteUpdate();
  else ExecuteDelete();
}

// ---------------------------------------------------------------------------
// The executors

void TDataQuery::ExecuteInsertValues() {
  TSourceTable& target = TargetOf(*this);
  TDataCursor& t = *target.Cursor;
  t.SuppressAutoInc(NoAutoInc != 0);
  RowsAffected = 0;
  // A bulk insert runs the statement once per row: the record buffer stays.
  // InitRecord clears it.
  InsertRecord.resize(t.RecordBufferSize());
  uint8_t* record = InsertRecord.data();
  t.InitRecord(record);
  try {
    // The lists' sizes and elements read once: a store into the record's
    // bytes may alias anything, and would have them read again each column.
    const size_t columns = std::min(UpdateFields.size(), UpdateValues.size());
    const std::unique_ptr<TUpdateField>* fields = UpdateFields.data();
    const std::unique_ptr<TUpdateValue>* values = UpdateValues.data();
    for (size_t i = 0; i < columns; ++i) {
      const TUpdateField& field = *fields[i];
      const TUpdateValue& given = *values[i];
      const TExpToken* tree = given.Value;
      if (tree && tree->Kind == ExpKind::Constant) {
        // A literal or a parameter: the evaluator's result would be a copy
        // of the node, so the node itself is stored.
        if (!StoreByPlace(t, record, field, *tree)) StoreValueByPut(t, record, field, *tree, false, given.ValueText);
        continue;
      }
      TValueHolder value{EvaluateConstantExpression(tree)};
      StoreValue(t, record, field, *value.Token, false, given.ValueText);
    }
    // The statement's own cursor reads nothing after the insert, so it does
    // not follow the new record (following it recounts the cursor's record
    // bitmaps, a cost that grows with the table, on every row).
    t.AppendRecord(record, false);
  } catch (...) {
    if (HasBlobColumns) t.FreeRecordBlobs(record);
    throw;
  }
  RowsAffected = 1;
}

void TDataQuery::ExecuteInsertSelect() {
  TSourceTable& target = TargetOf(*this);
  TDataCursor& t = *target.Cursor;
  if (!InsertSelectQuery || !InsertSelectQuery->ResultCursor) RaiseSqlError("The SELECT of the INSERT has no result");
  TDataQuery& s = *InsertSelectQuery;
  TDataCursor& rows = *s.ResultCursor;
  std::vector<uint8_t> buffer(std::max<size_t>(rows.RecordBufferSize(), 1), 0);
  std::vector<uint8_t> record(t.RecordBufferSize(), 0);
  const size_t assignments = std::min(UpdateFields.size(), UpdateValues.size());
  // Values that compile read the SELECT's result row in place; BLOB columns
  // and other expressions take the tree evaluator.
  std::vector<std::unique_ptr<TCompiledValue>> compiled(assignments);
  for (size_t i = 0; i < assignments; ++i)
    if (UpdateFields[i]->DataType != DataType::Blob)
      compiled[i] = TCompiledValue::Compile(UpdateValues[i]->Value, &rows, &LocateResultColumn);
  t.SuppressAutoInc(NoAutoInc != 0);
  TAutomaticTransaction txn(*this, t, *target.Directory);
  // Many records in a row: the table's write lock is taken once, not
  // around each record.
  t.HoldWriteLock();
  TCursorBracketEnd hold(t, &TDataCursor::ReleaseWriteHold);
  RowsAffected = 0;
  int32_t count = 0;
  TProgress progress(*this, t, rows.GetRecordCount());
  rows.SetToBegin();
  while (!progress.Aborted() && rows.GetNextRecord(buffer.data()) == ZEFTAR_NONE) {
    progress.Report();
    t.InitRecord(record.data());
    try {
      for (size_t i = 0; i < assignments; ++i) {
        if (compiled[i]) {
          StoreValue(t, record.data(), *UpdateFields[i], compiled[i]->Evaluate(buffer.data()), false,
                     UpdateValues[i]->ValueText);
          continue;
        }
        TValueHolder value{EvaluateResultExpression(s, buffer.data(), UpdateValues[i]->Value)};
        StoreValue(t, record.data(), *UpdateFields[i], *value.Token, false, UpdateValues[i]->ValueText);
      }
      // As INSERT ... VALUES: the cursor need not follow the new record.
      t.AppendRecord(record.data(), false);
    } catch (...) {
      if (HasBlobColumns) t.FreeRecordBlobs(record.data());
      throw;
    }
    txn.Counted(++count);
  }
  txn.Finish(count);
  progress.Finish();
}

void TDataQuery::ExecuteUpdate() {
  TSourceTable& target = TargetOf(*this);
  TDataCursor& t = *target.Cursor;
  t.SuppressAutoInc(NoAutoInc != 0);
  TAutomaticTransaction txn(*this, t, *target.Directory);
  // Many records in a row: the table's write lock is taken once, not
  // around each record.
  t.HoldWriteLock();
  TCursorBracketEnd hold(t, &TDataCursor::ReleaseWriteHold);
  const TRecordSpanFirst span(*this, target);
  std::optional<TIndexSwitchScope> definitions;
  HoldIndexDefinitions(definitions, t);
  // Nor do the bytes each key is built from: worked out once, not per record.
  t.HoldKeyByteRanges();
  TCursorBracketEnd keyBytes(t, &TDataCursor::ReleaseKeyByteRanges);
  RowsAffected = 0;
  int32_t count = 0;
  uint32_t lastSeen = 0;
  // A local target read by its own walk holds in its record object the
  // record the walk just read. The statement's transaction keeps other
  // programs' and sessions' writers out, so when the table's change
  // counters are still the ones the cursor saw (no other cursor of this
  // session wrote it, from a progress callback say) the record is as the
  // walk read it: it is then locked by its write alone, as the lock taken
  // here first would, and not read and compared again. A table open
  // exclusively answers no change whoever wrote: it takes the long way.
  const bool walkHoldsRecord = !t.IsRemote() && !t.Exclusive() && SourceTables.size() == 1 &&
                               !target.KeyedRows && t.InTransaction();
  TProgress progress(*this, t, t.GetRecordCount());
  std::vector<uint8_t> work(t.RecordBufferSize(), 0);
  uint8_t* current = target.RecordBuffer.data();
  const size_t assignments = std::min(UpdateFields.size(), UpdateValues.size());
  // The SET expressions read the old record (current) in place where they
  // compile; BLOB columns and other expressions take the tree evaluator.
  std::vector<std::unique_ptr<TCompiledValue>> compiled(assignments);
  for (size_t i = 0; i < assignments; ++i)
    if (UpdateFields[i]->DataType != DataType::Blob) compiled[i] = CompileSourceValue(UpdateValues[i]->Value);
  // Compiled values read the old record in place and nothing else, and
  // without calculated columns a put only fills the new one: between the
  // check of the change counters below and the record's write nothing then
  // reads or writes the table, and the write need not compare them again.
  const bool setTouchesNoTable =
      walkHoldsRecord && !t.HasCalculatedFields() &&
      std::all_of(compiled.begin(), compiled.end(), [](const auto& value) { return value != nullptr; });
  // Where a put would only copy the value into the field (no calculated
  // columns to compute after it, no text to fold), a compiled value of the
  // column's own type and size goes in by the field's own encoding, with
  // the column's description copied once for the statement.
  std::vector<TFieldDescriptor> directFields(assignments);
  std::vector<uint8_t> direct(assignments, 0);
  if (!t.IsRemote() && !t.Restructuring() && !t.HasCalculatedFields() && TDataCursor::WriteShortCuts()) {
    for (size_t i = 0; i < assignments; ++i) {
      const TUpdateField& f = *UpdateFields[i];
      if (!compiled[i] || f.DataType == DataType::String || f.DataType == DataType::Blob || f.Size <= 0) continue;
      t.GetFieldDescriptor(f.FieldNumber, directFields[i]);
      const TFieldDescriptor& d = directFields[i];
      direct[i] = !d.Calculated() && d.DataType() == f.DataType && FieldFitsRecord(d, t.RecordBufferSize());
      // 2: a computed number whose image covers the field, as Evaluate's
      // value would (StoreValue's first case).
      if (direct[i] && compiled[i]->NumberType() == f.DataType && compiled[i]->NumberImageSize() >= uint32_t(f.Size))
        direct[i] = 2;
    }
  }
  // A record changed once is never changed again in the same run: a change
  // that moves it further along the cursor's index would otherwise bring it
  // up again (and again, for SET a = a + 1 over an index on a). The walk
  // also stays where it was (no repositioning onto the changed record), so
  // the records between its old and new place are not passed over.
  // One bit a record: no allocation per record, and a plain word array
  // (the record bitmaps of a filter keep ranges and gaps a run never needs).
  TChangedRecords changed(t.GetPhysicalRecordCount());
  const bool ownWalk = SourceTables.size() == 1 && target.Joins.empty() && TDataCursor::WriteShortCuts();
  const bool localTarget = !t.IsRemote();
  bool stepped = false;
  bool ownWrite = false;
  uint32_t callbacks = progress.Callbacks();
  for (bool row = FirstJoinedRow(); row && !progress.Aborted();
       row = NextOwnRow(*this, target, ownWalk, false, stepped, progress.Callbacks() == callbacks,
                        std::exchange(ownWrite, false))) {
    callbacks = progress.Callbacks();
    // A row of a local cursor's own step stands on the record that step
    // read into its record object: its number is there, without asking the
    // cursor's position for it again. (A remote cursor's steps fill no
    // record object.)
    const uint32_t recordNumber =
        stepped && localTarget ? t.RecordObject()->RecordNumber() : t.GetCurrentRecordNumber();
    if (recordNumber != lastSeen) {
      lastSeen = recordNumber;
      progress.Report();
    }
    if (changed.Has(recordNumber)) continue;
    if (HasMultiTableCondition && !EvaluateMultiTableCondition()) continue;
    if (HasResidualCondition && !EvaluateResidualCondition()) continue;
    // The record as it is now, locked. One that has gone since it was read
    // is skipped: writing it back would make a record of the assigned
    // columns alone. One another writer changed is that writer's error.
    uint16_t fetched = ZEFTAR_NONE;
    // A row of the cursor's own step, with nothing run since (no callback,
    // no condition evaluated), has its counters compared by that step's
    // read view already.
    const bool countersSeen =
        stepped && !HasMultiTableCondition && !HasResidualCondition && progress.Callbacks() == callbacks;
    const bool walkRecordCurrent = walkHoldsRecord && (countersSeen || !t.LocalTableChanged());
    if (!walkRecordCurrent) {
      try {
        fetched = t.GetCurRecord(current, true);
      } catch (const EZEFTAREngineError& e) {
        if (e.ErrorCode() != ZEFTAR_KEYORRECDELETED) throw;
        fetched = e.ErrorCode();
      }
    }
    if (fetched != ZEFTAR_NONE) {
      std::vector<uint8_t> probe(t.RecordBufferSize(), 0);
      const bool stillThere = t.GetCurRecord(probe.data(), false) == ZEFTAR_NONE &&
                              t.GetCurrentRecordNumber() == recordNumber;
      if (!stillThere) {
        // The cursor stands on the record after it now: read it again from
        // there, so that it is not passed over.
        if (t.GetCurrentRecordNumber() != 0 && t.GetCurrentRecordNumber() != recordNumber) t.GetPriorRecord(probe.data());
        continue;
      }
      TDataDirectory* dir = target.Directory;
      RaiseEngineError(fetched, "", "", dir ? dir->GetDatabaseName() : "", t.TableName());
    }
    std::memcpy(work.data(), current, work.size());
    try {
      for (size_t i = 0; i < assignments; ++i) {
        // Values read the old record (current), never the one being built.
        if (direct[i] == 2) {
          // A number of the column's own type and size: its image straight
          // into the field; a NULL the general way.
          uint8_t image[8];
          if (compiled[i]->ComputeNumberImage(current, image)) {
            PutRecordFieldValue(directFields[i], work.data(), image, false, 0, 0);
            continue;
          }
        }
        if (compiled[i]) {
          const TExpToken& value = compiled[i]->Evaluate(current);
          // StoreValue's first case, without the put's checks made per row.
          if (direct[i] && !value.IsNull && value.DataType == UpdateFields[i]->DataType && value.Value &&
              value.ValueSize >= uint32_t(UpdateFields[i]->Size)) {
            PutRecordFieldValue(directFields[i], work.data(), value.Value, false, 0, 0);
            continue;
          }
          StoreValue(t, work.data(), *UpdateFields[i], value, true, UpdateValues[i]->ValueText);
          continue;
        }
        TValueHolder value{EvaluateSourceExpression(UpdateValues[i]->Value)};
        StoreValue(t, work.data(), *UpdateFields[i], *value.Token, true, UpdateValues[i]->ValueText);
      }
      // A change of no key bytes to a record the transaction holds goes
      // the short way; anything else the general one.
      const bool countersChecked = walkRecordCurrent && setTouchesNoTable;
      if (t.ModifyHeldRecord(work.data(), countersChecked))
        ownWrite = true;
      else
        t.ModifyRecord(work.data(), true, false);
    } catch (...) {
      if (HasBlobColumns) t.FreeRecordBlobs(work.data());
      try {
        t.CancelRecord();
      } catch (...) {
      }
      throw;
    }
    changed.Add(recordNumber);
    txn.Counted(++count);
  }
  txn.Finish(count);
  progress.Finish();
}

void TDataQuery::ExecuteDelete() {
  TSourceTable& target = TargetOf(*this);
  TDataCursor& t = *target.Cursor;
  TAutomaticTransaction txn(*this, t, *target.Directory);
  // Many records in a row: the table's write lock is taken once, not
  // around each record.
  t.HoldWriteLock();
  TCursorBracketEnd hold(t, &TDataCursor::ReleaseWriteHold);
  const TRecordSpanFirst span(*this, target);
  std::optional<TIndexSwitchScope> definitions;
  HoldIndexDefinitions(definitions, t);
  RowsAffected = 0;
  int32_t count = 0;
  // As in ExecuteUpdate: a local target read by its own walk holds the
  // record the walk gave the statement, unchanged while its change counters
  // are where the cursor saw them (DeleteHeldRecord compares them).
  const bool walkHoldsRecord = !t.IsRemote() && !t.Exclusive() && SourceTables.size() == 1 &&
                               !target.KeyedRows && t.InTransaction();
  TProgress progress(*this, t, t.GetRecordCount());
  const bool ownWalk = SourceTables.size() == 1 && target.Joins.empty() && TDataCursor::WriteShortCuts();
  // A delete the held way reads the record from the cursor's record object
  // and evaluates nothing: the walk's own steps then copy it nowhere else.
  // A delete that goes the long way after all compares the record as the
  // walk read it, which the record object holds still: copied from there.
  const bool rowUnread = walkHoldsRecord && ownWalk && !HasMultiTableCondition && !HasResidualCondition;
  bool rowInBuffer = true;
  bool stepped = false;
  bool row = FirstJoinedRow();
  while (row && !progress.Aborted()) {
    const uint32_t callbacks = progress.Callbacks();
    progress.Report();
    if ((HasMultiTableCondition && !EvaluateMultiTableCondition()) ||
        (HasResidualCondition && !EvaluateResidualCondition())) {
      row = NextOwnRow(*this, target, ownWalk, false, stepped, progress.Callbacks() == callbacks);
      continue;
    }
    // As in ExecuteUpdate: the cursor's own step compared the counters, and
    // nothing has run since.
    const bool countersSeen =
        stepped && !HasMultiTableCondition && !HasResidualCondition && progress.Callbacks() == callbacks;
    // Without repositioning the cursor stays at the deleted record's place,
    // so that the next driver row is the one after it, not the one after that.
    const bool ownWrite = walkHoldsRecord && t.DeleteHeldRecord(countersSeen);
    if (!ownWrite) {
      if (!rowInBuffer) t.CopyLastRead(target.RecordBuffer.data());
      t.DeleteRecord(target.RecordBuffer.data(), false);
    }
    txn.Counted(++count);
    row = NextOwnRow(*this, target, ownWalk, true, stepped, progress.Callbacks() == callbacks, ownWrite, rowUnread);
    rowInBuffer = !rowUnread || !stepped;
  }
  txn.Finish(count);
  progress.Finish();
}
