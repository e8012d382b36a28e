// The cursor's filters: adding, activating, dropping and replacing them, the
// bitmaps of the records each lets through, and keeping those bitmaps in
// step with the cursor's own inserts, changes and deletes.
//
// Locally every active filter owns a bitmap over the physical record
// numbers. The cursor combines them with two of its own, the records inside
// its key range and the records not deleted, into ResultBitmap: navigation
// in a filtered cursor skips records whose bit is clear, and the filtered
// record count is its number of set bits.
#include <algorithm>
#include <cstring>
#include <vector>

#include "db/base/EngineErrors.h"
#include "db/engine/CursorBracket.h"
#include "db/engine/CursorReadView.h"
#include "db/engine/DataCursor.h"
#include "db/engine/DataSession.h"
#include "db/engine/DataTable.h"
#include "db/engine/Filter.h"
#include "db/expr/ExpressionTree.h"
#include "db/engine/FilterPreparation.h"
#include "db/engine/RemoteRequests.h"
#include "db/engine/RecordFieldCodec.h"
#include "db/expr/CompiledCondition.h"
#include "db/expr/ExprEvaluator.h"
#include "db/expr/ExprOptimizer.h"
#include "db/expr/ExprValue.h"
#include "db/expr/ExpressionParser.h"
#include "db/storage/DataFile.h"
#include "db/storage/IndexFile.h"
#include "db/storage/Record.h"

namespace {

// Sets a flag for the life of the holder.
class TBusyFlag {
 public:
  explicit TBusyFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~TBusyFlag() { flag_ = false; }
  TBusyFlag(const TBusyFlag&) = delete;
  TBusyFlag& operator=(const TBusyFlag&) = delete;

 private:
  bool& flag_;
};

// The evaluator's and optimiser's column supplier: the cursor's field
// values of the record buffer passed as context.
void FilterColumnValue(void* owner, void* context, TExpToken* node) {
  static_cast<TDataCursor*>(owner)->FilterFieldValueCallback(static_cast<uint8_t*>(context), node);
}

bool LocateFilterColumn(void* owner, const TExpToken& column, TColumnSlot& slot) {
  return static_cast<const TDataCursor*>(owner)->FilterColumnSlot(column, slot);
}

bool ResolveColumnThunk(void* data, TExpToken* node) {
  return static_cast<TDataCursor*>(data)->ResolveFilterColumn(node);
}

}  // namespace

// ---- Filter texts ---------------------------------------------------------------

TExpToken* TDataCursor::ParseFilterExpression(std::string_view text) {
  return ParseFilterText(Parser(), text, GetDatabaseName(), tableName_);
}

void TDataCursor::ResolveFilterExpression(TExpToken* tree) {
  ResolveFilterTree(tree, GetDatabaseName(), tableName_, this, &ResolveColumnThunk);
}

bool TDataCursor::ResolveFilterColumn(TExpToken* token) {
  for (const TFieldDescriptor& f : fields_)
    if (SameAnsiText(f.Name(), token->ColumnName)) return BindFilterColumn(token, &f);
  return false;
}

void TDataCursor::NormalizeFilterComparisons(TExpToken* node) { ::NormalizeFilterComparisons(node); }

// ---- Adding, activating, dropping --------------------------------------------------

TFilter* TDataCursor::AddFilter(void* callbackData, const char* expressionText, TExpToken* expressionTree,
                                bool ownsTree, TFilterCallbackCode callbackCode, bool afterOthers,
                                bool estimateCounts, bool costBased, bool caseInsensitive, bool noPartialCompare) {
  CheckFilterable();
  if (filters_.size() >= MaxFilters) RaiseCursorError(ZEFTAR_INTERNALLIMIT);
  // Holds a tree the new filter is to own until the filter has it.
  TExpressionTreePtr owned;
  TExpToken* tree = nullptr;
  if (expressionText) {
    TExpressionTreePtr parsed(ParseFilterExpression(expressionText));
    ResolveFilterExpression(parsed.get());
    NormalizeFilterComparisons(parsed.get());
    owned.reset(OptimizeExpression(parsed.get(), this, &FilterColumnValue, languageId_, sortId_, caseInsensitive,
                                   noPartialCompare));
    tree = owned.get();
    // Made here from the text, the tree has no other owner.
    ownsTree = true;
  } else if (expressionTree) {
    tree = expressionTree;
    if (ownsTree) owned.reset(expressionTree);
  } else if (!callbackCode) {
    RaiseEngineError(ZEFTAR_INVALIDFILTER, "", "", GetDatabaseName(), tableName_, "", "",
                     "filter expression is invalid");
  }
  TOwnedFilter filter(new TFilter(*this, tree, ownsTree, afterOthers, estimateCounts, costBased, callbackData,
                                  tree ? nullptr : callbackCode),
                      &FreeFilter);
  owned.release();
  TFilter* handle = filter.get();
  auto at = afterOthers ? filters_.end()
                        : std::find_if(filters_.begin(), filters_.end(),
                                       [](const TOwnedFilter& f) { return f->AfterOthers; });
  at = filters_.insert(at, std::move(filter));
  if (IsRemote()) {
    try {
      RemoteAddFilter(*handle);
    } catch (...) {
      // A filter the server does not hold is no filter of this cursor.
      filters_.erase(std::find_if(filters_.begin(), filters_.end(),
                                  [&](const TOwnedFilter& f) { return f.get() == handle; }));
      throw;
    }
  }
  return handle;
}

void TDataCursor::RemoteAddFilter(TFilter& filter) {
  TDataSession& s = *Session();
  const bool estimates = s.ServerVersionAtLeast(kServerVersion311);
  if (filter.IsCallback) {
    BeginCursorRequest(REQUEST_ADDCALLBACKFILTER);
  } else {
    std::vector<uint8_t> tree;
    uint32_t size = 0;
    if (s.ServerVersionAtLeast(kServerVersion304)) {
      size = WriteExpressionTree(filter.Expression, tree);
    } else {
      TExpressionTreePtr linked(ConvertArgumentsToLinks(filter.Expression, tableName_));
      size = WriteExpressionTreeLinked(linked.get(), tree);
    }
    BeginCursorRequest(REQUEST_ADDEXPRFILTER);
    s.WriteRequestU32(size);
    s.WriteRequestBlock(tree.data(), size);
    s.WriteRequestBool(filter.OwnsExpression);
  }
  s.WriteRequestBool(filter.AfterOthers);
  s.WriteRequestBool(filter.CostBased);
  if (estimates) s.WriteRequestBool(filter.EstimateCounts);
  SendCursorRequest();
  const uint32_t remoteHandle = s.ReadReplyU32();
  uint8_t level = FilterLevel::Scan;
  if (!filter.IsCallback) {
    level = s.ReadReplyU8();
    if (level > FilterLevel::Index) RaiseEngineError(ZEFTAR_UNCOMPRESS);
  }
  filter.RemoteHandle = remoteHandle;
  filter.OptimizeLevel = level;
}

void TDataCursor::RemoteFilterRequest(uint16_t code, uint32_t filterHandle) {
  BeginCursorRequest(code);
  WriteRequestPosition();
  Session()->WriteRequestU32(filterHandle);
  SendCursorRequest();
  ReadCursorState();
}

void TDataCursor::CheckFilterable() const {
  // Bitmaps are built over an open table.
  if (!isOpen_) RaiseCursorError(ZEFTAR_OSEBADF);
}

size_t TDataCursor::FilterIndexOf(const TFilter* filter) const {
  for (size_t i = 0; i < filters_.size(); ++i)
    if (filters_[i].get() == filter) return i;
  RaiseCursorError(ZEFTAR_NOSUCHFILTER);
}

void TDataCursor::ActivateFilter(TFilter* filter) {
  CheckFilterable();
  if (!filter) {
    for (const TOwnedFilter& f : filters_) f->Activate();
  } else {
    auto it = std::find_if(filters_.begin(), filters_.end(), [&](const TOwnedFilter& f) { return f.get() == filter; });
    if (it != filters_.end()) (*it)->Activate();
    UpdateFilteredState();
    if (it == filters_.end()) RaiseCursorError(ZEFTAR_NOSUCHFILTER);
  }
  UpdateFilteredState();
  if (IsRemote()) return RemoteFilterRequest(REQUEST_ACTIVATEFILTER, filter ? filter->RemoteHandle : 0);
  CheckForChanges();
  TCursorBracketEnd bracket(*this, &TDataCursor::EndRead);
  if (filter)
    BuildFilterBitmap(filter);
  else
    BuildFilterBitmaps();
  CountFilteredRecords();
  ResyncPosition();
}

void TDataCursor::DeactivateFilter(TFilter* filter) {
  CheckFilterable();
  size_t from = filters_.size();
  if (!filter) {
    for (const TOwnedFilter& f : filters_) f->Deactivate();
  } else {
    auto it = std::find_if(filters_.begin(), filters_.end(), [&](const TOwnedFilter& f) { return f.get() == filter; });
    if (it != filters_.end()) {
      (*it)->Deactivate();
      from = size_t(it - filters_.begin());
    }
    UpdateFilteredState();
    if (it == filters_.end()) RaiseCursorError(ZEFTAR_NOSUCHFILTER);
  }
  UpdateFilteredState();
  if (IsRemote()) return RemoteFilterRequest(REQUEST_DEACTIVATEFILTER, filter ? filter->RemoteHandle : 0);
  CheckForChanges();
  TCursorBracketEnd bracket(*this, &TDataCursor::EndRead);
  RebuildFiltersAfter(from);
  CountFilteredRecords();
  ResyncPosition();
}

void TDataCursor::DropFilter(TFilter* filter) {
  size_t from = filters_.size();
  uint32_t remoteHandle = 0;
  if (!filter) {
    KeepFilterBitmaps();
    FreeAllFilters();
  } else {
    from = FilterIndexOf(filter);
    remoteHandle = filter->RemoteHandle;
    filters_.erase(filters_.begin() + std::ptrdiff_t(from));
  }
  UpdateFilteredState();
  if (IsRemote()) return RemoteFilterRequest(REQUEST_DROPFILTER, remoteHandle);
  CheckForChanges();
  TCursorBracketEnd bracket(*this, &TDataCursor::EndRead);
  RebuildFiltersAfter(from);
  CountFilteredRecords();
  ResyncPosition();
}

void TDataCursor::RebuildFiltersAfter(size_t index) {
  // A filter evaluated after the others saw only what they let through: with
  // one of those gone, the records it rejected must be looked at again.
  for (size_t i = index; i < filters_.size(); ++i) {
    TFilter* f = filters_[i].get();
    if (f->Active && f->AfterOthers && f->OptimizeLevel != FilterLevel::Index) BuildFilterBitmap(f);
  }
}

void TDataCursor::ReplaceFilterExpression(TFilter* filter, TExpToken* tree) {
  if (!filter) return;
  // The tree is handed over: a refused call must not leak it.
  TExpressionTreePtr given(tree);
  // The server has no request for it.
  if (IsRemote()) RaiseRemoteUnavailable();
  CheckFilterable();
  CheckForChanges();
  TCursorBracketEnd bracket(*this, &TDataCursor::EndRead);
  auto it = std::find_if(filters_.begin(), filters_.end(),
                         [&](const TOwnedFilter& f) { return f.get() == filter && f->Active; });
  if (it == filters_.end()) RaiseCursorError(ZEFTAR_NOSUCHFILTER);
  (*it)->SetExpression(given.release());
  TBusyFlag replacing(replacingFilter_);
  BuildFilterBitmap(filter);
  CountFilteredRecords();
  ResyncPosition();
}

void TDataCursor::ActivateAllFilters() { ActivateFilter(nullptr); }

void TDataCursor::DeactivateAllFilters() { DeactivateFilter(nullptr); }

void TDataCursor::CopyFiltersTo(TDataCursor& target) const {
  for (const TOwnedFilter& f : filters_) {
    if (!f->IsCallback && !f->Expression) continue;
    TExpToken* tree = f->IsCallback ? nullptr : CopyExpressionTree(f->Expression);
    TFilter* copy = target.AddFilter(f->CallbackData, nullptr, tree, tree != nullptr, f->CallbackCode, f->AfterOthers,
                                     f->EstimateCounts, f->CostBased, false, false);
    if (f->Active) target.ActivateFilter(copy);
  }
}

void TDataCursor::FreeAllFilters() {
  filters_.clear();
  UpdateFilteredState();
}

void TDataCursor::UpdateFilteredState() {
  filtered_ = std::any_of(filters_.begin(), filters_.end(), [](const TOwnedFilter& f) { return f->Active; });
  if (!filtered_) filtered_ = IsRecordNumberOrder();
  if (navigator_) navigator_->SetFiltered(filtered_);
  if (!filtered_ && !IsRemote()) {
    // Emptied: what the open owed is asked for no more.
    openBitmapRecords_ = openBitmapPeak_ = 0;
    for (TRecordsBitmap* b : {resultBitmap_.get(), rangeBitmap_.get(), activeBitmap_.get()})
      if (b) b->SetSize(0);
  }
}

// ---- Building the bitmaps ----------------------------------------------------------

bool TDataCursor::RangeInUse() const {
  return navigator_ && navigator_->RangeActive() && !IsRecordNumberOrder();
}

uint32_t TDataCursor::ActiveRecordCount() const { return dataTable_->IndexFile().File().GetRecordCount(); }

uint32_t TDataCursor::TableRecordSize() const { return dataTable_->DataFile().File().GetRecordSize(); }

void TDataCursor::PrepareFilterCandidates(size_t index) {
  SettleOpenBitmaps();
  TFilter& filter = *filters_[index];
  filter.Bitmap->Assign(RangeInUse() ? *rangeBitmap_ : *activeBitmap_);
  if (RangeInUse()) filter.Bitmap->AndWith(*activeBitmap_);
  if (filter.OptimizeLevel == FilterLevel::Index || !filter.AfterOthers) return;
  for (size_t i = 0; i < index; ++i)
    if (filters_[i]->Active) filter.Bitmap->AndWith(*filters_[i]->Bitmap);
}

void TDataCursor::BuildFilterBitmaps() {
  if (IsRemote() || !resultBitmap_ || buildingFilters_ || calculatingRange_ || !filtered_) return;
  BuildFilterBitmapsOf(nullptr);
}

void TDataCursor::BuildFilterBitmap(TFilter* filter) {
  SettleOpenBitmaps();
  if (IsRemote() || !resultBitmap_ || buildingFilters_ || calculatingRange_ || !filter || !filter->Active) return;
  if (resultBitmap_->RecordCount() == 0) return BuildFilterBitmaps();
  BuildFilterBitmapsOf(filter);
}

namespace {

// At most this many bitmaps stay kept for a cursor's filters put back.
constexpr size_t kKeptFilterBitmaps = 4;

}  // namespace

std::atomic<uint64_t> TDataCursor::FilterBitmapsTaken{0};

bool TDataCursor::FilterBuildStateNow(TFilterBuildState& state) const {
  // Every change this process sees to a locked local table without BLOBs
  // moves its change counter; the serials tell a counter that started
  // again or was taken from another writer's header.
  if (IsRemote() || !isOpen_ || !dataTable_ || noLocking_ || dataTable_->NoLocking() || hasCalculatedFields_ ||
      GetBlobFieldCount() > 0)
    return false;
  const TDataFile& file = dataTable_->DataFile().File();
  state.FieldSerial = file.FieldDefinitionSerial();
  state.EmptiedSerial = file.EmptiedSerial();
  state.ChangeCount = file.GetChangeCount();
  state.LayoutSerial = fieldLayoutSerial_;
  state.LanguageId = languageId_;
  state.SortId = sortId_;
  return true;
}

void TDataCursor::KeepFilterBitmaps() {
  keptFilterBitmaps_.clear();
  TFilterBuildState now;
  if (filters_.empty() || !FilterBuildStateNow(now)) return;
  for (const TOwnedFilter& owned : filters_) {
    TFilter& f = *owned;
    if (keptFilterBitmaps_.size() == kKeptFilterBitmaps) break;
    if (!f.Active || !f.BuiltFrom || !f.Bitmap || f.IsCallback || !f.Expression || !(f.BuiltState == now)) continue;
    TKeptFilterBitmap kept;
    // The filter goes next: its tree comes along rather than a copy.
    if (f.OwnsExpression) {
      kept.Tree.reset(f.Expression);
      f.Expression = nullptr;
      f.OwnsExpression = false;
    } else {
      kept.Tree.reset(CopyExpressionTree(f.Expression));
    }
    kept.OptimizeLevel = f.OptimizeLevel;
    kept.AfterOthers = f.AfterOthers;
    kept.EstimateCounts = f.EstimateCounts;
    kept.CostBased = f.CostBased;
    kept.State = now;
    kept.Candidates.reset(f.BuiltFrom);
    f.BuiltFrom = nullptr;
    kept.Bitmap.reset(f.Bitmap);
    f.Bitmap = nullptr;
    keptFilterBitmaps_.push_back(std::move(kept));
  }
}

bool TDataCursor::TakeKeptFilterBitmap(TFilter& filter, const TFilterBuildState& state) {
  for (auto it = keptFilterBitmaps_.begin(); it != keptFilterBitmaps_.end(); ++it) {
    if (!(it->State == state) || it->OptimizeLevel != filter.OptimizeLevel || it->AfterOthers != filter.AfterOthers ||
        it->EstimateCounts != filter.EstimateCounts || it->CostBased != filter.CostBased)
      continue;
    if (!SameExpressionTree(it->Tree.get(), filter.Expression) || !it->Candidates->ReadsAs(*filter.Bitmap)) continue;
    TRecordsBitmap* candidates = filter.Bitmap;
    filter.Bitmap = it->Bitmap.release();
    filter.ForgetBuild();
    filter.BuiltFrom = it->Candidates.release();
    filter.BuiltState = state;
    ReleaseRecordsBitmap(candidates);
    keptFilterBitmaps_.erase(it);
    FilterBitmapsTaken.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void TDataCursor::BuildFilterBitmapsOf(TFilter* only) {
  SettleOpenBitmaps();
  const size_t onlyIndex = only ? FilterIndexOf(only) : 0;
  TBusyFlag building(buildingFilters_);
  // A build restarts when a page or record read finds another writer's change.
  for (int restarts = 0;; CountRestart(restarts)) {
    if (!only && !filtered_) return;
    const int32_t count = int32_t(GetPhysicalRecordCount());
    resultBitmap_->SetSize(count);
    if (count == 0) {
      rangeBitmap_->SetSize(0);
      activeBitmap_->SetSize(0);
      return;
    }
    bool restart = false;
    BuildRangeBitmap(restart);
    if (!restart) BuildActiveBitmap(restart);
    if (!restart && filters_.empty()) return;
    // What a filter is built from is noted, for the same filter put back
    // over the same records (a prepared statement's next run) to take the
    // bitmap as it stands; not where a filter is given a new tree, as a
    // join's filter is for every row. The state is read at the first
    // filter that asks for it.
    TFilterBuildState state;
    int8_t stateRead = replacingFilter_ ? 0 : -1;
    for (size_t i = only ? onlyIndex : 0; i < (only ? onlyIndex + 1 : filters_.size()) && !restart; ++i) {
      TFilter& filter = *filters_[i];
      if (!filter.Active) continue;
      PrepareFilterCandidates(i);
      bool keepable = stateRead != 0 && !filter.IsCallback && filter.Expression &&
                      TreeReadsRecordsAlone(filter.Expression);
      if (keepable && stateRead < 0) {
        stateRead = FilterBuildStateNow(state) ? 1 : 0;
        keepable = stateRead == 1;
      }
      if (keepable && !keptFilterBitmaps_.empty() && TakeKeptFilterBitmap(filter, state)) continue;
      filter.ForgetBuild();
      TPooledRecordsBitmap candidates;
      if (keepable) {
        candidates = NewPooledRecordsBitmap();
        candidates->Assign(*filter.Bitmap);
      }
      filter.BuildBitmap(restart);
      if (candidates && !restart) {
        filter.BuiltFrom = candidates.release();
        filter.BuiltState = state;
      }
    }
    if (!restart) return;
  }
}

void TDataCursor::BuildActiveBitmap(bool& restart) {
  SettleOpenBitmaps();
  restart = false;
  activeBitmap_->SetSize(resultBitmap_->RecordCount());
  if (ActiveRecordCount() == GetPhysicalRecordCount()) {
    activeBitmap_->SetAll();
    return;
  }
  SettleResultKeys();
  // The deleted-records index holds one key per slot, its status byte
  // first: the keys with status 1 are the deleted records.
  TIndexRestore restore(*this);
  position_->SetCurrentIndex(IndexNumber::Deleted);
  TKeyBuffer low{}, high{};
  low[0] = high[0] = RecordSlot::Free;
  std::fill_n(high.begin() + 1, 4, 0xFF);
  FilterKeys().BuildKeyRangeBitmap(low.data(), high.data(), restart, *activeBitmap_);
  activeBitmap_->InvertAll();
}

void TDataCursor::BuildRangeBitmap(bool& restart) {
  SettleOpenBitmaps();
  restart = false;
  if (!RangeInUse()) {
    rangeBitmap_->SetSize(0);
    return;
  }
  rangeBitmap_->SetSize(resultBitmap_->RecordCount());
  TFilterKeys keys = FilterKeys();
  const uint8_t* start = navigator_->RangeStartKey();
  const uint8_t* end = navigator_->RangeEndKey();
  const int32_t first = navigator_->RangeFirst(), last = navigator_->RangeLast();
  const int32_t size = (first < 1 || last < 1) ? 0 : std::max(0, last - first + 1);
  const int32_t active = int32_t(ActiveRecordCount());
  if (languageId_ == 0 && !position_->NoKeyCounts() && size > active - size) {
    // Most keys lie inside: walk the few outside and invert.
    TPooledRecordsBitmap outside = NewPooledRecordsBitmap();
    outside->SetSize(rangeBitmap_->RecordCount());
    TKeyBuffer from{}, to{};
    if (keys.KeyBefore(start, to.data())) {
      keys.SetFirstKey(from.data());
      keys.BuildKeyRangeBitmap(from.data(), to.data(), restart, *rangeBitmap_);
      if (restart) return;
    } else {
      rangeBitmap_->ClearAll();
    }
    if (keys.KeyAfter(end, from.data())) {
      keys.SetLastKey(to.data());
      keys.BuildKeyRangeBitmap(from.data(), to.data(), restart, *outside);
      if (restart) return;
      rangeBitmap_->OrWith(*outside);
    }
    rangeBitmap_->InvertAll();
    return;
  }
  keys.BuildKeyRangeBitmap(start, end, restart, *rangeBitmap_);
}

void TDataCursor::CountFilteredRecords() {
  SettleOpenBitmaps();
  if (IsRemote() || buildingFilters_ || calculatingRange_ || !filtered_ || !resultBitmap_) return;
  if (resultBitmap_->RecordCount() == 0) {
    filteredRecordCount_ = 0;
    return;
  }
  const bool range = RangeInUse();
  resultBitmap_->Assign(range ? *rangeBitmap_ : *activeBitmap_);
  if (range) resultBitmap_->AndWith(*activeBitmap_);
  for (const TOwnedFilter& f : filters_)
    if (f->Active) resultBitmap_->AndWith(*f->Bitmap);
  if (!range && filters_.empty())
    filteredRecordCount_ = ActiveRecordCount();
  else
    filteredRecordCount_ = uint32_t(resultBitmap_->CountSet());
}

// ---- Evaluating records ---------------------------------------------------------------

bool TDataCursor::FilterFieldValueCallback(uint8_t* buffer, TExpToken* column) {
  // The text functions find the cursor through the column.
  column->TextSearcher = this;
  if (!buffer) {
    SetNullValue(*column);
    return true;
  }
  if (const TFieldDescriptor* tableField = QueryColumnTableField(*column)) {
    ReadColumnValue(*tableField, buffer, column);
    return true;
  }
  // Filters evaluate while a calculated field or another filter is being
  // evaluated: the field supplier's re-entry guard does not apply.
  const bool guarded = inFieldCallback_;
  inFieldCallback_ = false;
  try {
    FieldValueCallback(buffer, column);
  } catch (...) {
    inFieldCallback_ = guarded;
    throw;
  }
  inFieldCallback_ = guarded;
  return true;
}

const TFieldDescriptor* TDataCursor::QueryColumnTableField(const TExpToken& column) const {
  if (!column.SourceTable || !ownFieldList_ || restructuring_ || IsRemote() || !dataTable_) return nullptr;
  return TableDataFile().FieldDescriptorAt(column.FieldNumber);
}

bool TDataCursor::FilterColumnSlot(const TExpToken& column, TColumnSlot& slot) const {
  const TFieldDescriptor* tableField = QueryColumnTableField(column);
  if (!tableField && (column.FieldNumber < 1 || column.FieldNumber > fieldCount_)) return false;
  const TFieldDescriptor& f = tableField ? *tableField : Field(column.FieldNumber);
  if (f.DataType() != column.DataType || f.DataType() == DataType::Blob) return false;
  if (!FieldFitsRecord(f, recordBufferSize_)) return false;
  if (f.DataType() == DataType::String && f.PhysicalSize() > kFieldWorkAreaSize) return false;
  slot.Offset = f.RecordOffset();
  slot.Size = f.PhysicalSize();
  slot.NeverNull = f.IsAutoInc();
  return true;
}

bool TDataCursor::EvaluateConstantCondition(const TExpToken* node) {
  TTokenHolder result(EvaluateExpression(node, nullptr, this, &FilterColumnValue, languageId_, sortId_));
  return !result->IsNull && GetValue<uint16_t>(*result) != 0;
}

void TDataCursor::EvaluateFilterForRecord(const uint8_t* buffer, uint32_t recordNumber, const TExpToken* expression,
                                          TFilterCallbackCode callbackCode, void* callbackData,
                                          TRecordsBitmap& bitmap) {
  bool passes;
  if (callbackCode) {
    passes = callbackCode(callbackData, *this, buffer, recordNumber);
  } else {
    TTokenHolder result(EvaluateExpression(expression, const_cast<uint8_t*>(buffer), this, &FilterColumnValue,
                                           languageId_, sortId_));
    passes = GetValue<uint16_t>(*result) != 0;
  }
  if (!passes) bitmap.ClearBit(int32_t(recordNumber));
}

void TDataCursor::ScanFilterRecords(TRecordsBitmap& bitmap, const TExpToken* expression, bool& restart,
                                    TFilterCallbackCode callbackCode, void* callbackData, uint8_t parentCode) {
  restart = false;
  std::vector<uint8_t> calculated;
  struct TScanHint {
    TDataCursor& c;
    ~TScanHint() { c.scanBitmap_ = nullptr; }
  } hint{*this};
  scanBitmap_ = &bitmap;
  // The same tree for every record: compiled once for this pass (its
  // constants as they are now), or left to the evaluator where it holds
  // something the compiled form does not take.
  std::unique_ptr<TCompiledCondition> compiled;
  if (expression && !callbackCode)
    compiled = TCompiledCondition::Compile(expression, this, &LocateFilterColumn, languageId_, sortId_);
  // Calculated columns have no place in the stored record, and a cursor
  // whose fields reach past it reads zeros there: both look at a copy.
  const bool copyOut = hasCalculatedFields_ || recordBufferSize_ > TableRecordSize();
  auto evaluate = [&](uint32_t r, const uint8_t* image) {
    // Deleted records keep their bit; the active records' bitmap drops them.
    if (image[RecordSlot::Status] != RecordSlot::Active) return;
    const uint8_t* buffer = image;
    if (copyOut) {
      calculated.assign(recordBufferSize_, 0);
      std::memcpy(calculated.data(), image, std::min<size_t>(TableRecordSize(), calculated.size()));
      if (hasCalculatedFields_) CalculateFields(calculated.data());
      buffer = calculated.data();
    }
    if (compiled) {
      if (!compiled->Passes(buffer)) bitmap.ClearBit(int32_t(r));
    } else {
      EvaluateFilterForRecord(buffer, r, expression, callbackCode, callbackData, bitmap);
    }
  };
  // Inside an AND only the records still in the running count; otherwise
  // every slot.
  const bool onlySet = parentCode == ExpCode::And;
  if (!onlySet) bitmap.SetAll();
  struct TFilterScan final : TDataFile::TSlotScan {
    TDataCursor& cursor;
    TRecordsBitmap& bitmap;
    bool onlySet;
    decltype(evaluate)& look;
    TFilterScan(TDataCursor& c, TRecordsBitmap& b, bool o, decltype(evaluate)& l)
        : cursor(c), bitmap(b), onlySet(o), look(l) {}
    uint32_t NextWanted(uint32_t after) override {
      if (int64_t(after) + 1 > bitmap.RecordCount()) return 0;
      // Most candidates follow each other (the active records): the next
      // bit first, the search only past a gap.
      if (!onlySet || bitmap.IsSet(int32_t(after + 1))) return after + 1;
      int32_t r = int32_t(after), found = 0;
      return bitmap.FindNext(r, 1, found) ? uint32_t(r) : 0;
    }
    // Every slot was set above, or the running result of an AND holds the
    // candidates: either way the set bits, found a word at a time.
    const TRecordsBitmap* WantedRecords() override { return &bitmap; }
    void Visit(uint32_t r, const uint8_t* image) override {
      cursor.scanRecord_ = int32_t(r);
      look(r, image);
    }
  } scan(*this, bitmap, onlySet, evaluate);
  if (!dataTable_->DataFile().File().ScanRecords(this, scan)) restart = true;
}

bool TDataCursor::ScanVisibleRecords(const std::function<void(const uint8_t*)>& visit) {
  SettleOpenBitmaps();
  if (!isOpen_ || IsRemote() || !IsRecordNumberOrder() || GetBlobFieldCount() > 0) return false;
  return CursorReadView::Run(*this, [&]() -> bool {
    // In record order the result bitmap names the records the walk shows;
    // one not sized to the table yet is left to the walk.
    if (!filtered_ || !resultBitmap_ || buildingFilters_ || calculatingRange_) return false;
    const TRecordsBitmap& visible = *resultBitmap_;
    if (visible.RecordCount() == 0 || uint32_t(visible.RecordCount()) != GetPhysicalRecordCount()) return false;
    std::vector<uint8_t> buffer(recordBufferSize_, 0);
    const size_t stored = std::min<size_t>(TableRecordSize(), buffer.size());
    struct TVisibleScan final : TDataFile::TSlotScan {
      TDataCursor& cursor;
      const TRecordsBitmap& visible;
      std::vector<uint8_t>& buffer;
      size_t stored;
      const std::function<void(const uint8_t*)>& visit;
      TVisibleScan(TDataCursor& c, const TRecordsBitmap& v, std::vector<uint8_t>& b, size_t s,
                   const std::function<void(const uint8_t*)>& f)
          : cursor(c), visible(v), buffer(b), stored(s), visit(f) {}
      uint32_t NextWanted(uint32_t after) override {
        int32_t r = int32_t(after), found = 0;
        return visible.FindNext(r, 1, found) ? uint32_t(r) : 0;
      }
      const TRecordsBitmap* WantedRecords() override { return &visible; }
      void Visit(uint32_t, const uint8_t* image) override {
        if (image[RecordSlot::Status] != RecordSlot::Active) return;
        // As a fetch leaves the record buffer: the stored record, zeros
        // past it, the calculated columns worked out.
        std::fill(buffer.begin(), buffer.end(), uint8_t(0));
        std::memcpy(buffer.data(), image, stored);
        cursor.CalculateFields(buffer.data());
        visit(buffer.data());
      }
    } scan(*this, visible, buffer, stored, visit);
    return dataTable_->DataFile().File().ScanRecords(this, scan);
  });
}

// ---- Keeping the bitmaps in step with this cursor's changes -----------------------

void TDataCursor::UpdateFilterForRecord(uint32_t record, const uint8_t* buffer) {
  SettleOpenBitmaps();
  if (!filtered_ || IsRemote() || !resultBitmap_) return;
  const int32_t count = int32_t(GetPhysicalRecordCount());
  resultBitmap_->SetSize(count);
  if (count == 0) {
    rangeBitmap_->SetSize(0);
    activeBitmap_->SetSize(0);
    filteredRecordCount_ = 0;
    return;
  }
  if (RangeInUse()) {
    rangeBitmap_->SetSize(count);
    TKeyBuffer key{};
    position_->BuildKey(buffer, key.data());
    const int length = position_->KeyLength();
    if (position_->CompareKeys(key.data(), navigator_->RangeStartKey(), length) >= 0 &&
        position_->CompareKeys(key.data(), navigator_->RangeEndKey(), length) <= 0)
      rangeBitmap_->SetBit(int32_t(record));
    else
      rangeBitmap_->ClearBit(int32_t(record));
  } else {
    rangeBitmap_->SetSize(0);
  }
  activeBitmap_->SetSize(count);
  activeBitmap_->SetBit(int32_t(record));
  for (const TOwnedFilter& f : filters_)
    if (f->Active) f->UpdateRecord(record, buffer);
  // The navigator's update after a change counts nothing itself.
  CountFilteredRecords();
}

void TDataCursor::RemoveRecordFromFilter(uint32_t record) {
  SettleOpenBitmaps();
  if (!filtered_ || IsRemote() || !resultBitmap_ || resultBitmap_->RecordCount() < 1) return;
  if (RangeInUse()) rangeBitmap_->ClearBit(int32_t(record));
  activeBitmap_->ClearBit(int32_t(record));
  for (const TOwnedFilter& f : filters_)
    if (f->Active) f->ClearRecord(record);
  // Only a record the cursor could see leaves its count; the result bitmap
  // loses it at once so that navigation skips it.
  if (resultBitmap_->IsSet(int32_t(record))) {
    resultBitmap_->ClearBit(int32_t(record));
    if (filteredRecordCount_ > 0) --filteredRecordCount_;
  }
}

// ---- What the navigator asks --------------------------------------------------------

bool TDataCursor::RecordInFilter(uint32_t record) {
  SettleOpenBitmaps();
  return resultBitmap_ && resultBitmap_->IsSet(int32_t(record));
}

const TRecordsBitmap* TDataCursor::FilterBitmap() {
  SettleOpenBitmaps();
  return resultBitmap_.get();
}

int32_t TDataCursor::FilteredCount() { return int32_t(filteredRecordCount_); }

void TDataCursor::UpdateFilter() {
  BuildFilterBitmaps();
  CountFilteredRecords();
}
