// TDataQuery: running a prepared SELECT.
//
// A live result is the source cursor itself: a run only installs the WHERE
// conditions on it as filters. Otherwise every row combination the join
// graph yields, that passes the multi-table and residual conditions,
// becomes one record of the result table; the data file's sort then gives
// DISTINCT, the groups of GROUP BY with their aggregates and HAVING, and
// the ORDER BY order. UNION parts fill result tables of their own, which
// the statement then appends to the master's.
#include <algorithm>
#include <exception>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/DataCursor.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExpressionTree.h"
#include "db/sql/ConditionTrees.h"
#include "db/sql/DataQuery.h"
#include "db/sql/QueryStatement.h"
#include "db/sql/SpareFieldDescriptor.h"
#include "platform/Clock.h"

namespace {

constexpr size_t kValueBuffer = 251;
constexpr size_t kMaxSortKeys = 1024;

// The descriptors the sort takes, held for the call.
struct TSortKeys {
  std::vector<TFieldDescriptor> Fields;
  std::vector<const TFieldDescriptor*> Pointers;
  void Add(TDataCursor& cursor, uint16_t fieldNumber, bool descending) {
    if (Fields.size() >= kMaxSortKeys) return;
    TFieldDescriptor d;
    cursor.GetFieldDescriptor(fieldNumber, d);
    d.SetDescending(descending);
    Fields.push_back(d);
  }
  const TFieldDescriptor* const* Get() {
    Pointers.clear();
    for (auto& f : Fields) Pointers.push_back(&f);
    return Pointers.data();
  }
};

// Copies a whole BLOB of field from one record (of one cursor) into field
// to of another record (of another cursor), opening and freeing both.
void CopyBlob(TDataCursor& from, uint16_t fromField, uint8_t* fromRecord, bool fromTableFields, TDataCursor& to,
              uint16_t toField, uint8_t* toRecord) {
  uint32_t size = 0;
  if (uint16_t code = from.OpenBlob(fromField, fromRecord, 1, fromTableFields, false, size))
    RaiseEngineError(code, "", "", from.GetDatabaseName(), from.TableName());
  std::vector<uint8_t> bytes(size);
  uint16_t code = 0;
  uint32_t read = 0;
  if (size) code = from.GetBlob(fromField, fromRecord, 0, bytes.data(), size, read, fromTableFields);
  from.FreeBlob(fromField, fromRecord, fromTableFields);
  if (code) RaiseEngineError(code, "", "", from.GetDatabaseName(), from.TableName());
  uint32_t unused = 0;
  if (uint16_t c = to.OpenBlob(toField, toRecord, 2, false, true, unused))
    RaiseEngineError(c, "", "", to.GetDatabaseName(), to.TableName());
  if (size)
    if (uint16_t c = to.PutBlob(toField, toRecord, 0, bytes.data(), size))
      RaiseEngineError(c, "", "", to.GetDatabaseName(), to.TableName());
}

using sqlconditions::IsComparison;

}  // namespace

// ---------------------------------------------------------------------------
// Per-run state

void TDataQuery::ResetSourceFilters() {
  for (auto& source : SourceTables)
    for (auto& join : source->Joins) {
      join->DropFilter();
      join->SetAsideLookup();
    }
  for (auto& source : SourceTables) {
    source->KeyedRows = nullptr;
    // Dropping "all" filters of a cursor that has none would still recount
    // and reposition it: a cost per INSERT ... VALUES for nothing.
    if (source->Cursor && source->Cursor->IsOpen() && source->Cursor->FilterCount() > 0)
      source->Cursor->DropFilter(nullptr);
    source->AtEnd = 0;
  }
  if (RangeFromWhere) {
    RangeFromWhere = 0;
    if (TSourceTable* first = FirstSourceTable(); first && first->Cursor && first->Cursor->IsOpen())
      first->Cursor->ResetRange();
  }
  WhereFilter = nullptr;
  ResultFilter = nullptr;
  ResultFilterHandle = 0;
  WhereFilterHandle = 0;
  IndexedWhereConditions.clear();
}

void TDataQuery::LockSources() {
  // A lock that fails gives back the ones taken before it.
  size_t taken = 0;
  try {
    for (; taken < SourceTables.size(); ++taken) SourceTables[taken]->Cursor->LockForQuery();
  } catch (...) {
    while (taken-- > 0) {
      try {
        SourceTables[taken]->Cursor->UnlockForQuery();
      } catch (...) {
      }
    }
    throw;
  }
}

void TDataQuery::HoldSourceReads() {
  if (SourceReadsHeld) return;
  for (auto& source : SourceTables)
    if (source->Cursor && source->Cursor->IsOpen()) source->Cursor->HoldReadLock();
  SourceReadsHeld = 1;
}

void TDataQuery::ReleaseSourceReads() {
  if (!SourceReadsHeld) return;
  SourceReadsHeld = 0;
  // Every hold goes, even when letting one lock go fails.
  std::exception_ptr failure;
  for (auto& source : SourceTables) {
    if (!source->Cursor || !source->Cursor->IsOpen()) continue;
    try {
      source->Cursor->ReleaseReadHold();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TDataQuery::UnlockSources() {
  for (auto& source : SourceTables) {
    try {
      source->Cursor->UnlockForQuery();
    } catch (...) {
    }
  }
}

void TDataQuery::ReleaseSourceBlobs() {
  if (!HasBlobColumns) return;
  for (auto& source : SourceTables) {
    if (!source->Cursor || source->RecordBuffer.empty()) continue;
    source->Cursor->PutBlobReferences(source->RecordBuffer.data(), true);
    source->Cursor->FreeAllBlobs(true, false);
  }
  if (ResultCursor && !ResultIsSourceCursor) ResultCursor->FreeAllBlobs(true, false);
}

// ---------------------------------------------------------------------------
// The run

void TDataQuery::ExecuteSelectRun() {
  // One read lock for the run's reads of each source, not one per read;
  // WITH LOCKS holds the statement's own instead.
  if (!WithLocks) HoldSourceReads();
  struct TReleaseReads {
    TDataQuery& query;
    ~TReleaseReads() {
      // Only when the run failed: its own error is the one reported.
      try {
        query.ReleaseSourceReads();
      } catch (...) {
      }
    }
  } releaseReads{*this};
  ResetSourceFilters();
  FreeResidualCondition();
  HasResidualCondition = 0;
  // A run that finds its row by its key places the source cursor itself:
  // the refresh need not take it back to where it stood (a descent of its
  // index) first.
  const bool pointLookup = PointLookupMayServe();
  if (pointLookup) FirstSourceTable()->Cursor->RefreshUnplaced();
  else RefreshSourceTables();
  RefreshAutoIncTables();
  if (ResultIsSourceCursor) {
    ApplyWhereToSources(false);
  } else {
    if (WithLocks) LockSources();
    try {
      if (ResultCursor->FilterCount() > 0) ResultCursor->DropFilter(nullptr);
      ResultCursor->EmptyTable();
      if (!ApplyPointLookup()) {
        // The usual way reads from where the cursor stands.
        if (pointLookup) RefreshSourceTables();
        ApplyWhereToSources(true);
        if (SourceTables.size() > 1 && ShouldReorderJoins()) ReorderJoins();
        ApplyWhereToSources(false);
      }
      if (HasGroupBy && AggregatesOnly) ExecuteAggregateSelect();
      else ExecuteSelect();
      // The walk starts from the first row: the refresh need not take the
      // cursor back to where the fill left it first.
      ResultCursor->RefreshUnplaced();
      ResultCursor->SetToBegin();
    } catch (...) {
      // Nothing of the run stays open: BLOBs, locks.
      try {
        ReleaseSourceBlobs();
      } catch (...) {
      }
      if (WithLocks) UnlockSources();
      throw;
    }
    if (WithLocks) UnlockSources();
  }
  ReleaseSourceReads();
  RowsAffected = int32_t(ResultCursor->GetRecordCount());
  Executed = 1;
}

namespace {

// The most records of the driving table one cursor call passes over
// before the walk reports its progress and looks for an abort.
constexpr uint32_t kPassedOverPerCall = 256;

bool PassesResidual(const void* residual, const uint8_t* record) {
  return static_cast<const TCompiledCondition*>(residual)->Passes(record);
}

// The driving table's residual condition as a record test its cursor asks
// while it steps (GetNextMatchingRecord): the rows it turns down are passed
// over where the table's cache holds them, not copied out one by one. Only
// for one table read record by record, whose residual reads its row buffer
// alone (the flat form); null otherwise.
const TCompiledCondition* ResidualForSteps(TDataQuery& query, TSourceTable& first) {
  if (query.SourceTables.size() != 1 || !first.Joins.empty() || first.KeyedRows || !first.Cursor ||
      first.Cursor->IsRemote() || !query.HasResidualCondition || query.HasMultiTableCondition)
    return nullptr;
  if (first.RecordBuffer.empty()) first.AllocateRecordBuffer();
  return query.SourceResidual();
}

// Walks every qualifying row combination; row is called with a built
// result record and answers whether the walk goes on.
template <typename TRowHandler>
void WalkRows(TDataQuery& query, std::vector<uint8_t>& buffer, TRowHandler row) {
  TSourceTable* first = query.FirstSourceTable();
  TDataCursor& driver = *first->Cursor;
  // A point lookup's rows are its one record (or none), not the table's.
  const double total = first->KeyedRows ? double(first->KeyedRows->Count) : driver.GetRecordCount();
  const uint16_t step = query.GetProgressStepPercent();
  uint16_t lastReported = 0;
  uint32_t lastRecord = 0;
  double position = 1;
  uint8_t abort = 0;
  query.PrepareResultFillOnce();
  // Records of the driving table read (records of them at once), as the
  // progress counts them.
  auto advance = [&](uint32_t records) {
    position += double(records) - 1;
    if (total > 0) {
      const uint16_t percent = uint16_t(std::min(100.0, std::trunc(position / total * 100.0)));
      if (step + lastReported <= percent) {
        query.ReportProgress(percent, abort);
        lastReported = percent;
      }
    }
    position += 1;
  };
  // A row combination whose residual condition is known to pass (or is
  // tested here): false when the walk stops.
  auto take = [&](bool residualPassed) {
    bool passes = true;
    if (query.HasMultiTableCondition && !query.EvaluateMultiTableCondition()) passes = false;
    if (passes && !residualPassed && query.HasResidualCondition && !query.EvaluateResidualCondition())
      passes = false;
    bool goOn = true;
    if (passes) {
      query.ResultCursor->InitRecord(buffer.data());
      query.FillResultRecord(buffer.data());
      if (query.HasExpressionColumns) query.ComputeExpressionColumns(buffer.data());
      goOn = row(buffer.data());
    }
    query.ReleaseSourceBlobs();
    return goOn;
  };
  if (const TCompiledCondition* residual = ResidualForSteps(query, *first)) {
    // The rows the residual turns down never reach the row buffer: the
    // cursor tests them where it reads them.
    const TDataCursor::TRecordTest test{&PassesResidual, residual};
    driver.SetToBegin();
    while (!abort) {
      uint32_t passedOver = 0;
      const auto found = driver.GetNextMatchingRecord(first->RecordBuffer.data(), test, kPassedOverPerCall,
                                                      passedOver);
      if (found == TDataCursor::TMatchResult::End) {
        first->AtEnd = 1;
        if (passedOver > 0) advance(passedOver);
        break;
      }
      first->AtEnd = 0;
      if (found == TDataCursor::TMatchResult::Limit) {
        advance(passedOver);
        continue;
      }
      advance(passedOver + 1);
      if (!take(true)) break;
    }
  } else {
    // Without joins every row is a new row of the driving table: no need to
    // ask the cursor which record it stands on.
    const bool rowPerRecord = query.SourceTables.size() == 1 && first->Joins.empty();
    for (bool more = query.FirstJoinedRow(); more && !abort; more = query.NextJoinedRow()) {
      const uint32_t record = rowPerRecord ? lastRecord + 1 : driver.GetCurrentRecordNumber();
      if (record != lastRecord) {
        lastRecord = record;
        advance(1);
      }
      if (!take(false)) break;
    }
  }
  if (lastReported != 100) query.ReportProgress(100, abort);
}

// The groups of a GROUP BY folded while the rows are read: one record per
// group, kept in memory, into which the group's later rows fold in the
// order the walk meets them, which is the order the sort would fold them
// in. Only where that leaves the sort nothing to change: keys compared as
// their bytes (whole numbers, dates and times, whose sort images order
// exactly as the bytes differ), aggregates that a group's one record
// carries whole (SUM, COUNT, MIN, MAX: the sort's first call leaves them
// as they are; AVG and the running sum are started afresh there).
class TGroupFolder {
 public:
  static bool Suits(const TDataQuery& query) {
    if (!query.HasGroupBy || query.AggregatesOnly || query.Distinct || query.HasAverage || query.HasBlobColumns ||
        query.MaxRowCount >= 0 || query.GroupByFields.empty() || !query.ResultCursor || query.ResultCursor->IsRemote())
      return false;
    for (auto& f : query.ResultFields)
      if (f->AggregateKind != AggregateKind::None && f->AggregateKind != AggregateKind::Sum &&
          f->AggregateKind != AggregateKind::Count && f->AggregateKind != AggregateKind::Min &&
          f->AggregateKind != AggregateKind::Max)
        return false;
    const TDataCursor& cursor = *query.ResultCursor;
    for (auto& g : query.GroupByFields) {
      const uint16_t n = g->ColumnNumber;
      if (n < 1 || n > cursor.FieldCount()) return false;
      const TFieldDescriptor& d = cursor.Field(n);
      if (!HoldsWholeNumber(d.DataType())) return false;
      if (d.IsAutoInc() || d.Calculated() || !FieldFitsRecord(d, cursor.RecordBufferSize())) return false;
    }
    return true;
  }

  explicit TGroupFolder(TDataQuery& query) : query_(query), cursor_(*query.ResultCursor) {
    size_ = cursor_.RecordBufferSize();
    for (auto& g : query.GroupByFields) {
      const TFieldDescriptor& d = cursor_.Field(g->ColumnNumber);
      // The null flag and the value's bytes.
      parts_.push_back({d.RecordOffset(), uint16_t(d.PhysicalSize() + 1)});
    }
  }

  void Take(uint8_t* record) {
    if (!folding_) {
      cursor_.AppendResultRecord(record);
      return;
    }
    key_.clear();
    for (const TPart& p : parts_) key_.append(reinterpret_cast<const char*>(record + p.Offset), p.Size);
    auto found = groups_.find(key_);
    if (found != groups_.end()) {
      TDataQuery::AccumulateAggregates(&query_, false, record, records_.data() + found->second * size_);
      return;
    }
    if (records_.size() + size_ > TDataQuery::GroupFoldBytes) {
      // Too many groups to hold: those held go to the table now, every
      // later row as it comes, and the sort folds them as it would.
      Flush();
      folding_ = false;
      cursor_.AppendResultRecord(record);
      return;
    }
    TDataQuery::AccumulateAggregates(&query_, true, record, record);
    groups_.emplace(key_, records_.size() / size_);
    records_.insert(records_.end(), record, record + size_);
  }

  // Every group held, appended in the order the groups first appeared.
  void Flush() {
    for (size_t at = 0; at < records_.size(); at += size_) cursor_.AppendResultRecord(records_.data() + at);
    records_.clear();
    groups_.clear();
  }

 private:
  struct TPart {
    uint16_t Offset;
    uint16_t Size;
  };
  TDataQuery& query_;
  TDataCursor& cursor_;
  size_t size_ = 0;
  std::vector<TPart> parts_;
  std::string key_;
  std::unordered_map<std::string, size_t> groups_;
  std::vector<uint8_t> records_;
  bool folding_ = true;
};

}  // namespace

size_t TDataQuery::GroupFoldBytes = size_t(16) << 20;

void TDataQuery::ExecuteSelect() {
  TDataCursor& cursor = *ResultCursor;
  std::vector<uint8_t> row(cursor.RecordBufferSize(), 0);
  int32_t appended = 0;
  const bool topWhileReading = TopCount != -1 && !HasOrderBy && !HasGroupBy && !Distinct;
  auto limited = [&] {
    return (MaxRowCount >= 0 && appended >= MaxRowCount) || (topWhileReading && appended >= TopCount);
  };
  if (TGroupFolder::Suits(*this)) {
    // Each group is one record of the result table before the sort, not
    // each row: the sort below then finds every group complete.
    TGroupFolder folder(*this);
    WalkRows(*this, row, [&](uint8_t* record) {
      folder.Take(record);
      return true;
    });
    folder.Flush();
  } else if (!limited()) {
    // The run ends (its headers written) before the sorts below read the table.
    TDataCursor::TResultAppendRun run(cursor);
    WalkRows(*this, row, [&](uint8_t* record) {
      run.Append(record);
      ++appended;
      return !limited();
    });
    run.Finish();
  }
  const int32_t groupLimit = (!HasOrderBy || OrderByMatchesGrouping) ? TopCount : -1;
  if (Distinct) {
    TSortKeys keys;
    for (auto& f : ResultFields) keys.Add(cursor, f->ResultFieldNumber, false);
    cursor.SortRecords(uint16_t(keys.Fields.size()), keys.Get(), false, true, this, false, nullptr, false, nullptr,
                       false, nullptr, groupLimit);
  } else if (HasGroupBy && !AggregatesOnly) {
    TSortKeys keys;
    for (auto& g : GroupByFields) keys.Add(cursor, g->ColumnNumber, false);
    FirstAggregateRow = 1;
    const bool having = (HasHaving || HavingPresent) && HavingExpression;
    cursor.SortRecords(uint16_t(keys.Fields.size()), keys.Get(), false, false, this, true, &AccumulateAggregates,
                       HasAverage != 0, &FinishAverages, having, &HavingFilterCallback, groupLimit);
  }
  if (!HasUnion && !IsUnionPart) SortResultForOrderBy();
}

void TDataQuery::ExecuteAggregateSelect() {
  TDataCursor& cursor = *ResultCursor;
  std::vector<uint8_t> accumulator(cursor.RecordBufferSize(), 0);
  bool any = false;
  if (CountStarOnly) {
    cursor.InitRecord(accumulator.data());
    const int32_t count = int32_t(FirstSourceTable()->Cursor->GetRecordCount());
    cursor.PutField(ResultFields.front()->ResultFieldNumber, accumulator.data(), &count);
    uint8_t abort = 0;
    ReportProgress(100, abort);
    any = true;
  } else {
    std::vector<uint8_t> row(cursor.RecordBufferSize(), 0);
    FirstAggregateRow = 1;
    WalkRows(*this, row, [&](uint8_t* record) {
      if (!any) {
        AccumulateAggregates(this, true, record, record);
        std::memcpy(accumulator.data(), record, accumulator.size());
        any = true;
      } else {
        AccumulateAggregates(this, false, record, accumulator.data());
      }
      return true;
    });
    if (any && HasAverage) FinishAverages(this, false, accumulator.data(), accumulator.data());
  }
  if (!any) {
    // No row: one row all the same, NULL but for the counts, which are 0.
    for (auto& f : ResultFields)
      if (f->AggregateKind == AggregateKind::Count) {
        const int32_t zero = 0;
        cursor.PutField(f->ResultFieldNumber, accumulator.data(), &zero);
      }
  }
  cursor.AppendRecord(accumulator.data(), true);
  if (HasBlobColumns) cursor.FreeAllBlobs(true, false);
}

namespace {

size_t SourceBufferBytes(const TDataQuery& query) {
  size_t bytes = 0;
  for (auto& source : query.SourceTables) bytes = bytes * 31 + source->RecordBuffer.size() + 1;
  return bytes;
}

}  // namespace

void TDataQuery::PrepareResultFillOnce() {
  if (ResultCursor && FillResult == ResultCursor && FillColumns.size() == ResultFields.size() &&
      FillSourceBytes == SourceBufferBytes(*this))
    return;
  PrepareResultFill();
}

void TDataQuery::PrepareResultFill() {
  FillResult = ResultCursor;
  FillSourceBytes = SourceBufferBytes(*this);
  FillColumns.assign(ResultFields.size(), TFillColumn{});
  TDataCursor* result = ResultCursor;
  const bool plainResult = result && !result->IsRemote() && !result->HasCalculatedFields();
  TSpareFieldDescriptor spare;
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    TResultField& f = *ResultFields[i];
    TSourceTable* source = f.Source;
    if (f.IsExpression || f.CountStar || !source || !source->Cursor) continue;
    const TFieldDescriptor* from = source->Cursor->TableFieldDescriptor(f.FieldNumber, spare);
    if (!from) continue;
    const TFieldDescriptor& d = *from;
    TFillColumn& column = FillColumns[i];
    column = TFillColumn{1, d.DataType(), uint8_t(d.IsAutoInc() ? 1 : 0)};
    // The carry needs both fields to hold the same bytes the same way, in
    // the buffers they are read from and written to, and a put that runs
    // nothing more (no case, no calculated columns to refresh).
    if (!plainResult || f.AggregateKind != AggregateKind::None || source->Cursor->IsRemote()) continue;
    const uint16_t n = f.ResultFieldNumber;
    if (n < 1 || n > result->FieldCount()) continue;
    const TFieldDescriptor& to = result->Field(n);
    const uint8_t type = d.DataType();
    if (type == DataType::Blob || type == DataType::Boolean || d.IsAutoInc() || d.Calculated()) continue;
    if (to.DataType() != type || to.PhysicalSize() != d.PhysicalSize() || to.IsAutoInc() || to.Calculated() ||
        to.CharCase() != 0 || d.PhysicalSize() == 0 || d.PhysicalSize() >= kValueBuffer)
      continue;
    const size_t sourceBuffer = std::min<size_t>(source->Cursor->RecordBufferSize(), source->RecordBuffer.size());
    if (!FieldFitsRecord(d, sourceBuffer) || !FieldFitsRecord(to, result->RecordBufferSize())) continue;
    column.Carry = type == DataType::String ? 2 : 1;
    column.Size = d.PhysicalSize();
    column.From = d.RecordOffset();
    column.To = to.RecordOffset();
  }
}

namespace {

// What reading the field's value and putting it into the other field
// leaves in the result's slot: the flag and the value for a fixed width,
// for text the text up to its end, cut to the field and without trailing
// blanks (NULL when nothing is left), the rest zero; NULL as zeros.
void CarryStoredField(const uint8_t* from, uint8_t* to, size_t size, bool text) {
  if (from[0] == 0) {
    to[0] = 0;
    std::memset(to + 1, 0, size);
    return;
  }
  if (!text) {
    to[0] = 1;
    std::memcpy(to + 1, from + 1, size);
    return;
  }
  const char* value = reinterpret_cast<const char*>(from + 1);
  size_t length = strnlen(value, size);
  if (length > size - 1) length = size - 1;
  while (length > 0 && value[length - 1] == ' ') --length;
  std::memcpy(to + 1, value, length);
  std::memset(to + 1 + length, 0, size - length);
  to[0] = length > 0 ? 1 : 0;
}

}  // namespace

void TDataQuery::FillResultRecord(uint8_t* record) {
  TDataCursor& cursor = *ResultCursor;
  uint8_t value[kValueBuffer];
  if (FillColumns.size() != ResultFields.size()) PrepareResultFill();
  for (size_t i = 0; i < ResultFields.size(); ++i) {
    TResultField& f = *ResultFields[i];
    const TFillColumn& column = FillColumns[i];
    if (f.IsExpression) continue;
    const uint16_t n = f.ResultFieldNumber;
    if (f.CountStar) {
      const int32_t one = 1;
      cursor.PutField(n, record, &one);
      continue;
    }
    TSourceTable* source = f.Source;
    if (!source || !source->Cursor || source->RecordBuffer.empty()) continue;
    TDataCursor& from = *source->Cursor;
    uint8_t* sourceRecord = source->RecordBuffer.data();
    if (!column.Present) continue;
    if (column.Carry) {
      CarryStoredField(sourceRecord + column.From, record + column.To, column.Size, column.Carry == 2);
      continue;
    }
    bool isNull = true;
    std::memset(value, 0, sizeof value);
    if (column.DataType == DataType::Blob) {
      from.GetTableField(f.FieldNumber, sourceRecord, isNull, value);
      if (isNull || source->AtEnd) continue;
      if (f.AggregateKind == AggregateKind::Count) {
        ConvertAggregateInput(f.AggregateKind, column.DataType, value);
        cursor.PutField(n, record, value);
        continue;
      }
      CopyBlob(from, f.FieldNumber, sourceRecord, true, cursor, n, record);
      continue;
    }
    from.GetTableField(f.FieldNumber, sourceRecord, isNull, value);
    if (column.AutoInc && source->AtEnd) isNull = true;
    if (isNull) {
      cursor.PutField(n, record, nullptr);
      continue;
    }
    ConvertAggregateInput(f.AggregateKind, f.SourceType, value);
    cursor.PutField(n, record, value);
  }
}

void TDataQuery::SortResultForOrderBy() {
  if (!HasOrderBy || OrderByMatchesGrouping || ResultIsSourceCursor || !ResultCursor) return;
  TSortKeys keys;
  for (auto& o : OrderByFields) keys.Add(*ResultCursor, o->ColumnNumber, o->Descending != 0);
  ResultCursor->SortRecords(uint16_t(keys.Fields.size()), keys.Get(), OrderByNoCase != 0, false, this, false, nullptr,
                            false, nullptr, false, nullptr, TopCount);
  ResultCursor->Refresh();
  ResultCursor->SetToBegin();
  if (Statement && Statement->MasterQuery == this) RowsAffected = int32_t(ResultCursor->GetRecordCount());
}

// ---------------------------------------------------------------------------
// UNION

void TDataQuery::AppendUnionResults() {
  TDataQuery* other = UnionQuery;
  if (!HasUnion || !other || !other->ResultCursor || !ResultCursor || ResultIsSourceCursor) return;
  if (other->HasUnion) other->AppendUnionResults();
  const uint32_t start = GetTickCount();
  TDataCursor& from = *other->ResultCursor;
  TDataCursor& to = *ResultCursor;
  std::vector<uint8_t> fromRecord(from.RecordBufferSize(), 0);
  std::vector<uint8_t> toRecord(to.RecordBufferSize(), 0);
  uint8_t value[kValueBuffer];
  from.SetToBegin();
  while (from.GetNextRecord(fromRecord.data()) == ZEFTAR_NONE) {
    to.InitRecord(toRecord.data());
    for (auto& fieldPtr : other->ResultFields) {
      const uint16_t n = fieldPtr->ResultFieldNumber;
      if (n < 1 || n > to.FieldCount() || n > from.FieldCount()) continue;
      if (from.Field(n).DataType() == DataType::Blob) {
        bool isNull = true;
        from.GetField(n, fromRecord.data(), isNull, nullptr);
        if (!isNull) CopyBlob(from, n, fromRecord.data(), false, to, n, toRecord.data());
        continue;
      }
      bool isNull = true;
      std::memset(value, 0, sizeof value);
      from.GetField(n, fromRecord.data(), isNull, value);
      to.PutField(n, toRecord.data(), isNull ? nullptr : value);
    }
    to.AppendResultRecord(toRecord.data());
    if (HasBlobColumns || other->HasBlobColumns) to.FreeAllBlobs(true, false);
  }
  RemoveUnionDuplicates();
  to.Refresh();
  to.SetToBegin();
  RowsAffected = int32_t(to.GetRecordCount());
  const uint32_t end = GetTickCount();
  if (end > start) ExecutionTime += (end - start) / 1000.0;
}

void TDataQuery::RemoveUnionDuplicates() {
  if (UnionAll || !ResultCursor) return;
  TSortKeys keys;
  for (auto& f : ResultFields) keys.Add(*ResultCursor, f->ResultFieldNumber, false);
  ResultCursor->SortRecords(uint16_t(keys.Fields.size()), keys.Get(), false, true, this, false, nullptr, false, nullptr,
                            false, nullptr, -1);
}

// ---------------------------------------------------------------------------
// IN and NOT IN with a sub-select

TExpToken* TDataQuery::BuildResultFilterExpression(const TExpToken* node) {
  if (!node) return nullptr;
  TExpressionTreePtr copy(NewExpToken());
  copy->Assign(*node);
  copy->Arguments.clear();
  copy->Left = copy->Right = nullptr;
  auto constant = [&](const TExpToken* reference, const TExpToken* operand) {
    return EvaluateConstantOperand(reference, operand, this, SortId, LanguageId, &TDataQuery::GetResultColumnValue);
  };
  if (node->Kind == ExpKind::Unary) {
    copy->Left = BuildResultFilterExpression(node->Left);
    if (copy->Left) copy->Left->Parent = copy.get();
  } else if (IsComparison(node)) {
    copy->Left = BuildResultFilterExpression(node->Right);
    copy->Right = constant(node->Right, node->Left);
    if (copy->Left) copy->Left->Parent = copy.get();
    copy->Right->Parent = copy.get();
    MirrorComparisonOperator(copy.get());
    if (node->Right && node->Left && node->Right->IsCaseFunctionOfColumn() && node->Left->IsUpperFunction() &&
        node->Right->Code == node->Left->Code && (node->Code == ExpCode::Equal || node->Code == ExpCode::NotEqual)) {
      copy->Kind = ExpKind::PartialCompare;
      copy->CompareLength = 0;
      copy->CaseInsensitive = 1;
    }
  } else if (node->Kind == ExpKind::Binary) {
    copy->Left = BuildResultFilterExpression(node->Left);
    copy->Right = BuildResultFilterExpression(node->Right);
    if (copy->Left) copy->Left->Parent = copy.get();
    if (copy->Right) copy->Right->Parent = copy.get();
  } else if (node->Kind == ExpKind::Function) {
    for (size_t i = 0; i < node->Arguments.size(); ++i) {
      const TExpToken* argument = node->Arguments[i];
      TExpToken* made = nullptr;
      if (argument) made = ContainsColumnReference(argument) ? BuildResultFilterExpression(argument)
                                                            : constant(argument, argument);
      if (made) made->Parent = copy.get();
      copy->SetArgument(i, made);
    }
  }
  return copy.release();
}

void TDataQuery::ApplyResultFilter(const TExpToken* expression) {
  if (!ResultCursor) RaiseSqlError("Internal error: Sub-select query specified illegally");
  TExpressionTreePtr tree(BuildResultFilterExpression(expression));
  if (ResultFilter) {
    ResultCursor->ReplaceFilterExpression(ResultFilter, tree.release());
    return;
  }
  TFilter* filter = ResultCursor->AddFilter(nullptr, nullptr, tree.get(), true, nullptr, false, false, false, false, true);
  tree.release();
  ResultFilter = filter;
  ResultCursor->ActivateFilter(filter);
}
